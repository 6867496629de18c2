// Makes layered H.264 streams with libopenh264, for nalmark's tests: the
// shapes x264 does not make, such as temporal layers with a prefix unit
// before every slice, or two spatial layers with extension slices.
//   openh264_encode OUTPUT FRAMES SPATIAL_LAYERS TEMPORAL_LAYERS SLICES
// Frames are 320x240 (the top spatial layer), a moving gradient.
#include <wels/codec_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::printf("usage: %s output frames spatial_layers temporal_layers slices\n", argc > 0 ? argv[0] : "openh264_encode");
    return 1;
  }
  const int frames = std::atoi(argv[2]);
  const int spatial = std::atoi(argv[3]);
  const int temporal = std::atoi(argv[4]);
  const int slices = std::atoi(argv[5]);
  constexpr int WIDTH = 320;
  constexpr int HEIGHT = 240;
  FILE* out = std::fopen(argv[1], "wb");
  ISVCEncoder* encoder = nullptr;
  if (out == nullptr || WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
    std::printf("openh264_encode: can't start\n");
    return 1;
  }
  SEncParamExt param;
  encoder->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.fMaxFrameRate = 25;
  param.iPicWidth = WIDTH;
  param.iPicHeight = HEIGHT;
  param.iTargetBitrate = 2000000;
  param.iRCMode = RC_QUALITY_MODE;
  param.bEnableFrameSkip = false;
  param.iTemporalLayerNum = temporal;
  param.iSpatialLayerNum = spatial;
  param.bPrefixNalAddingCtrl = true;
  param.iMultipleThreadIdc = 1;
  param.uiIntraPeriod = 25;
  for (int i = 0; i < spatial; i++) {
    SSpatialLayerConfig& layer = param.sSpatialLayers[i];
    layer.iVideoWidth = WIDTH >> (spatial - 1 - i);
    layer.iVideoHeight = HEIGHT >> (spatial - 1 - i);
    layer.fFrameRate = 25;
    layer.iSpatialBitrate = param.iTargetBitrate / spatial;
    layer.iMaxSpatialBitrate = param.iTargetBitrate;
    layer.sSliceArgument.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(slices);
  }
  if (encoder->InitializeExt(&param) != 0) {
    std::printf("openh264_encode: can't initialise the encoder\n");
    return 1;
  }
  std::vector<unsigned char> picture(WIDTH * HEIGHT * 3 / 2);
  SSourcePicture source;
  std::memset(&source, 0, sizeof source);
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = WIDTH;
  source.iPicHeight = HEIGHT;
  source.iStride[0] = WIDTH;
  source.iStride[1] = source.iStride[2] = WIDTH / 2;
  source.pData[0] = picture.data();
  source.pData[1] = picture.data() + WIDTH * HEIGHT;
  source.pData[2] = source.pData[1] + WIDTH * HEIGHT / 4;
  for (int f = 0; f < frames; f++) {
    for (int y = 0; y < HEIGHT; y++) {
      for (int x = 0; x < WIDTH; x++) picture[static_cast<size_t>(y * WIDTH + x)] = static_cast<unsigned char>(x + y + 4 * f);
    }
    std::memset(source.pData[1], 128, WIDTH * HEIGHT / 2);
    source.uiTimeStamp = f * 40;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (encoder->EncodeFrame(&source, &info) != cmResultSuccess) {
      std::printf("openh264_encode: can't encode frame %d\n", f);
      return 1;
    }
    if (info.eFrameType == videoFrameTypeSkip) continue;
    for (int l = 0; l < info.iLayerNum; l++) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      for (int n = 0; n < layer.iNalCount; n++) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
      if (std::fwrite(layer.pBsBuf, 1, size, out) != size) {
        std::printf("openh264_encode: can't write %s\n", argv[1]);
        return 1;
      }
    }
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  return std::fclose(out) == 0 ? 0 : 1;
}
