// Decodes an iLBC stream with FFmpeg's own decoder (the ffmpeg program), written to a file in
// the "#!iLBC20\n" / "#!iLBC30\n" storage format. Empty when ffmpeg fails or runs over 30 s.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ffmpeg_ilbc {

inline std::vector<std::int16_t> Decode(int ms, const std::vector<std::uint8_t>& frames,
                                        const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto input = dir / ("stream" + std::to_string(ms) + ".lbc");
  const auto output = dir / ("decoded" + std::to_string(ms) + ".raw");
  {
    std::ofstream f(input, std::ios::binary);
    const std::string header = "#!iLBC" + std::to_string(ms) + "\n";
    f.write(header.data(), static_cast<std::streamsize>(header.size()));
    f.write(reinterpret_cast<const char*>(frames.data()),
            static_cast<std::streamsize>(frames.size()));
  }
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("timeout", "timeout", "30", "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "ilbc",
           "-i", input.c_str(), "-f", "s16le", "-ac", "1", "-ar", "8000", output.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return {};
  }
  std::ifstream f(output, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
  std::vector<std::int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

} // namespace ffmpeg_ilbc
