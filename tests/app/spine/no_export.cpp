// A shared object that is not a core library.
extern "C" int VkxNotTheCore() {
  return 0;
}
