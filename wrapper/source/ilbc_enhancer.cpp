#include "ilbc_enhancer.h"

namespace VkxIlbc {

void Enhancer::Process(float*, bool) {}

} // namespace VkxIlbc
