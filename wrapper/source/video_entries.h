// Entries for video: pictures and format changes of a video stream (137, 225), the allowed
// resolutions (140, 141) and the two video options (139, 142).
#pragma once

namespace entries {

int SendVideoFrame(void* stream, const void* picture, int size);
int AddVideoResolution(int width, int height, float fps);
int ClearVideoResolutions();
int SetVideoEncoder(void* stream, int width, int height, float fps, int bitrate);
int SetSipGlobalOption1(int value);
int SetSipGlobalOption2(int value);

} // namespace entries
