#include "display_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nalmark {
namespace {

// What the process told, in order: "id=place" for a picture shown, "id-"
// for one dropped.
struct told {
  std::string text;
};

void on_shown(void* ctx, uint64_t id, uint64_t display) {
  static_cast<told*>(ctx)->text += std::to_string(id) + "=" + std::to_string(display) + " ";
}

void on_dropped(void* ctx, uint64_t id) { static_cast<told*>(ctx)->text += std::to_string(id) + "- "; }

// A picture of POC poc with the bound given; flags by letter: F flush
// before, D drop what waits (with F), N not output, 1 first field,
// 2 second field.
display_picture pic(int64_t poc, int reorder, const char* flags = "", uint32_t latency = 0) {
  display_picture p;
  p.poc = poc;
  p.reorder = reorder;
  p.max_latency = latency;
  for (const char* f = flags; *f != '\0'; f++) {
    p.flush_before = p.flush_before || *f == 'F';
    p.discard_prior = p.discard_prior || *f == 'D';
    p.output = p.output && *f != 'N';
    p.first_field = p.first_field || *f == '1';
    p.second_field = p.second_field || *f == '2';
  }
  return p;
}

TEST(DisplayOrder, ShowsPicturesAsTheOutputProcessBumpsThem) {
  const struct {
    const char* name;
    std::vector<display_picture> pictures;  // ids 0, 1, ... in turn
    const char* said;                        // as told, before the end and after it (after "|")
  } cases[] = {
      {"no reordering: each at once", {pic(0, 0), pic(2, 0), pic(4, 0)}, "0=0 1=1 2=2 |"},
      {"I P B with one of reordering: the B before the P",
       {pic(0, 1), pic(4, 1), pic(2, 1), pic(8, 1), pic(6, 1)},
       "0=0 2=1 1=2 4=3 |3=4 "},
      {"without a bound, all wait to the end", {pic(0, -1), pic(4, -1), pic(2, -1)}, "|0=0 2=1 1=2 "},
      {"an IDR picture shows what waits first, and the places run on",
       {pic(0, 2), pic(4, 2), pic(2, 2), pic(0, 2, "F"), pic(2, 2)},
       "0=0 2=1 1=2 |3=3 4=4 "},
      {"no_output_of_prior_pics drops what waits",
       {pic(0, 2), pic(4, 2), pic(2, 2), pic(0, 2, "FD"), pic(2, 2)},
       "0=0 1- 2- |3=1 4=2 "},
      {"a picture not output is dropped, and takes no place", {pic(0, 0), pic(2, 0, "N"), pic(4, 0)},
       "0=0 1- 2=1 |"},
      {"a field pair is one picture, of its first field's id",
       {pic(0, 0, "1"), pic(1, 0, "2"), pic(2, 0, "1"), pic(3, 0, "2")},
       "0=0 2=1 |"},
      {"a first field with no pair waits as a picture of its own", {pic(0, 0, "1"), pic(2, 0)}, "0=0 1=1 |"},
      {"the latency bound shows pictures, lowest first, until none has waited long enough",
       {pic(8, 4, "", 2), pic(2, 4, "", 2), pic(4, 4, "", 2), pic(6, 4, "", 2)},
       "1=0 2=1 0=2 |3=3 "},
  };
  for (const auto& c : cases) {
    display_order order;
    told t;
    const display_client client{&t, on_shown, on_dropped};
    uint64_t id = 0;
    for (display_picture p : c.pictures) {
      p.id = id++;
      display_add(&order, p, client);
    }
    t.text += "|";
    display_flush(&order, client);
    EXPECT_EQ(t.text, c.said) << c.name;
  }
}

// The caller that can hold no more shows the lowest ahead of its time.
TEST(DisplayOrder, BumpsOnDemand) {
  display_order order;
  told t;
  const display_client client{&t, on_shown, on_dropped};
  for (uint64_t id = 0; id < 3; id++) {
    display_picture p = pic(static_cast<int64_t>(10 - id), -1);
    p.id = id;
    display_add(&order, p, client);
  }
  EXPECT_TRUE(display_bump(&order, client));
  EXPECT_EQ(t.text, "2=0 ");
  display_flush(&order, client);
  EXPECT_FALSE(display_bump(&order, client));
  EXPECT_EQ(t.text, "2=0 1=1 0=2 ");
}

}  // namespace
}  // namespace nalmark
