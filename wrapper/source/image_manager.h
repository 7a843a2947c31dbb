// The process-wide registry of fax images being prepared for sending.
#pragma once

class ApplEventQueue;

class ImageManager {
public:
  explicit ImageManager(ApplEventQueue* queue) : queue_(queue) {}
  ImageManager(const ImageManager&) = delete;
  ImageManager& operator=(const ImageManager&) = delete;

  ApplEventQueue* queue() const { return queue_; }

private:
  ApplEventQueue* queue_;
};
