#include "display_order.h"

#include <algorithm>

namespace nalmark {

bool display_bump(display_order* order, display_client client) {
  if (order->count == 0) return false;
  int lowest = 0;
  for (int i = 1; i < order->count; i++) {
    if (order->waiting[i].poc < order->waiting[lowest].poc) lowest = i;
  }
  const uint64_t id = order->waiting[lowest].id;
  // An open first field (the last that waits) shown ahead of its pair: the
  // pair is shown with it.
  if (order->field_open && lowest == order->count - 1) order->field_open = false;
  std::copy(order->waiting + lowest + 1, order->waiting + order->count, order->waiting + lowest);
  order->count--;
  client.shown(client.ctx, id, order->shown++);
  return true;
}

void display_flush(display_order* order, display_client client) {
  while (display_bump(order, client)) {
  }
  order->field_open = false;
}

namespace {

// The pictures that wait past the bound, or past the latency, are shown.
void apply_bound(display_order* order, int reorder, uint32_t max_latency, display_client client) {
  // Without a bound the buffer's size is the bound.
  const int bound = reorder >= 0 && reorder < DISPLAY_WAITING_MAX ? reorder : DISPLAY_WAITING_MAX - 1;
  for (;;) {
    bool late = false;
    for (int i = 0; i < order->count && max_latency > 0; i++) late = late || order->waiting[i].latency >= max_latency;
    if (order->count <= bound && !late) return;
    display_bump(order, client);
  }
}

void drop_all(display_order* order, display_client client) {
  for (int i = 0; i < order->count; i++) client.dropped(client.ctx, order->waiting[i].id);
  order->count = 0;
  order->field_open = false;
}

}  // namespace

void display_add(display_order* order, const display_picture& picture, display_client client) {
  // The pair's first field was shown or dropped already: the second goes
  // with it.
  if (picture.second_field && !order->field_open) return;
  if (picture.second_field) {
    // The pair's POC is the lower of its fields'.
    display_waiting& pair = order->waiting[order->count - 1];
    pair.poc = std::min(pair.poc, picture.poc);
    order->field_open = false;
    apply_bound(order, order->open_reorder, order->open_max_latency, client);
    return;
  }
  if (order->field_open) {
    // The field before has no pair: it waits as a picture of its own.
    order->field_open = false;
    apply_bound(order, order->open_reorder, order->open_max_latency, client);
  }
  if (picture.flush_before) {
    if (picture.discard_prior) {
      drop_all(order, client);
    } else {
      display_flush(order, client);
    }
  }
  if (!picture.output) {
    client.dropped(client.ctx, picture.id);
    return;
  }
  for (int i = 0; i < order->count; i++) order->waiting[i].latency++;
  if (order->count == DISPLAY_WAITING_MAX) display_bump(order, client);
  order->waiting[order->count++] = {picture.id, picture.poc, 0};
  if (picture.first_field) {
    order->field_open = true;
    order->open_reorder = picture.reorder;
    order->open_max_latency = picture.max_latency;
    return;
  }
  apply_bound(order, picture.reorder, picture.max_latency, client);
}

}  // namespace nalmark
