#include "fax_handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vkx::faxprinter {

namespace {

// Creates one folder level; an existing folder is fine, anything else in its place is not.
bool EnsureFolder(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0700) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return true;
    }
    error = path + " is not a folder";
    return false;
  }
  error = "cannot create " + path + ": " + std::strerror(errno);
  return false;
}

bool WriteAll(int out, const char* data, std::size_t size, std::string& error) {
  for (std::size_t off = 0; off < size;) {
    const ssize_t w = write(out, data + off, size - off);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = std::string("cannot write the fax file: ") + std::strerror(errno);
      return false;
    }
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// Reads into `buf`; the count read, 0 at the end, -1 on an error.
ssize_t ReadSome(int in, std::vector<char>& buf, std::string& error) {
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n >= 0) {
      return n;
    }
    if (errno != EINTR) {
      error = std::string("cannot read the fax file: ") + std::strerror(errno);
      return -1;
    }
  }
}

bool CopyAll(int in, int out, std::string& error) {
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ReadSome(in, buf, error);
    if (n <= 0) {
      return n == 0;
    }
    if (!WriteAll(out, buf.data(), static_cast<std::size_t>(n), error)) {
      return false;
    }
  }
}

} // namespace

std::string NewfaxFolder(const std::string& dataHome) {
  std::string base = dataHome;
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  return base + "/Mervak/newfax";
}

std::string FaxFileName(std::uint64_t ticks100ns, unsigned long jobId) {
  char name[64];
  std::snprintf(name, sizeof name, "%x%08x.%lu.vkf", static_cast<unsigned>(ticks100ns >> 32),
                static_cast<unsigned>(ticks100ns & 0xFFFFFFFFu), jobId);
  return name;
}

std::uint64_t FaxFileTicksNow() {
  // 100-ns steps between 1601-01-01 and 1970-01-01
  constexpr std::uint64_t kEpochOffset = 116444736000000000ull;
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return kEpochOffset + static_cast<std::uint64_t>(since1970.count()) / 100;
}

std::string DeliverFaxFile(int in, const std::string& dataHome, unsigned long jobId,
                           std::string& error) {
  if (dataHome.empty() || dataHome.front() != '/') {
    error = "no data folder for the user";
    return {};
  }
  // An empty job (nothing printed) makes no file.
  std::vector<char> first(65536);
  const ssize_t firstSize = ReadSome(in, first, error);
  if (firstSize <= 0) {
    return {};
  }
  std::string base = dataHome;
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  // The data home itself may be missing for a user who never ran the program.
  std::string partial;
  for (std::size_t pos = 1; pos <= base.size(); ++pos) {
    if (pos == base.size() || base[pos] == '/') {
      partial = base.substr(0, pos);
      struct stat st {};
      if (stat(partial.c_str(), &st) != 0 && !EnsureFolder(partial, error)) {
        return {};
      }
    }
  }
  const std::string brand = base + "/Mervak";
  const std::string folder = NewfaxFolder(dataHome);
  if (!EnsureFolder(brand, error) || !EnsureFolder(folder, error)) {
    return {};
  }

  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = FaxFileName(FaxFileTicksNow() + attempt, jobId);
    const std::string temp = folder + "/." + name + ".part";
    const std::string final = folder + "/" + name;
    const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      if (errno == EEXIST) {
        continue;
      }
      error = "cannot create " + temp + ": " + std::strerror(errno);
      return {};
    }
    bool ok = WriteAll(out, first.data(), static_cast<std::size_t>(firstSize), error) &&
              CopyAll(in, out, error);
    if (ok && fsync(out) != 0) {
      error = std::string("cannot flush the fax file: ") + std::strerror(errno);
      ok = false;
    }
    if (close(out) != 0 && ok) {
      error = std::string("cannot close the fax file: ") + std::strerror(errno);
      ok = false;
    }
    if (!ok) {
      unlink(temp.c_str());
      return {};
    }
    // link() refuses to replace a file of the same name, unlike rename().
    for (int n = 0; n < 16; ++n) {
      const std::string target =
          n == 0 ? final : folder + "/" + FaxFileName(FaxFileTicksNow() + n, jobId);
      if (link(temp.c_str(), target.c_str()) == 0) {
        unlink(temp.c_str());
        return target;
      }
      if (errno != EEXIST) {
        error = "cannot publish " + target + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return {};
      }
    }
    unlink(temp.c_str());
    error = "no free fax file name";
    return {};
  }
  error = "no free temporary name";
  return {};
}

} // namespace vkx::faxprinter
