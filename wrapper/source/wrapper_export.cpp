// The library's single export.
#include "wrapper_context.h"

extern "C" __attribute__((visibility("default"))) int LoadWrapperContext(WrapperContext* ctx) {
  return FillWrapperContext(ctx);
}
