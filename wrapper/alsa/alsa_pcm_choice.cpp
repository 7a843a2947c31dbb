#include "alsa_pcm_choice.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>

namespace VkxAlsa {

namespace {

std::string Home();

bool IsSocket(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool NamesAServer(const std::string& clientConfiguration) {
  std::ifstream in(clientConfiguration);
  for (std::string line; std::getline(in, line);) {
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.rfind("default-server", 0) == 0) {
      return true;
    }
  }
  return false;
}

// Whether a PulseAudio (or PipeWire) server could answer: one is named, its socket is there, or
// the client library could start one. Without, the "pulse" PCM cannot open, and trying it would
// only load the client library and the two dozen libraries behind it, which stay loaded.
bool SoundServerReachable() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server && *server) {
    return true;
  }
  std::vector<std::string> sockets = {"/run/pulse/native", "/var/run/pulse/native"};
  if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && *runtime) {
    sockets.push_back(std::string(runtime) + "/native");
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    sockets.push_back(std::string(xdg) + "/pulse/native");
  }
  if (std::any_of(sockets.begin(), sockets.end(), IsSocket)) {
    return true;
  }
  std::vector<std::string> configurations = {"/etc/pulse/client.conf"};
  if (const char* own = std::getenv("PULSE_CLIENTCONFIG"); own && *own) {
    configurations.push_back(own);
  }
  const std::string home = Home();
  if (!home.empty()) {
    configurations.push_back(home + "/.config/pulse/client.conf");
  }
  return std::any_of(configurations.begin(), configurations.end(), NamesAServer) ||
         access("/usr/bin/pulseaudio", X_OK) == 0;
}

// The host's own choices, listed when its configuration defines them ("pulse" while a server
// could answer it).
bool IsHostChoice(const std::string& id) {
  static const char* const kNames[] = {"default", "sysdefault", "dmix"};
  if (id == "pulse") {
    return SoundServerReachable();
  }
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&id](const char* name) { return id == name; });
}

std::vector<snd_config_t*> Children(snd_config_t* compound) {
  std::vector<snd_config_t*> children;
  if (!compound || snd_config_get_type(compound) != SND_CONFIG_TYPE_COMPOUND) {
    return children;
  }
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, compound) {
    children.push_back(snd_config_iterator_entry(i));
  }
  return children;
}

std::string IdOf(snd_config_t* node) {
  const char* id = nullptr;
  return snd_config_get_id(node, &id) >= 0 && id ? std::string(id) : std::string();
}

std::string Home() {
  if (const char* home = std::getenv("HOME"); home && *home) {
    return home;
  }
  const passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? std::string(entry->pw_dir) : std::string();
}

// The files in which the administrator and the user set up their own devices, as ALSA's own
// configuration loads them.
std::vector<std::string> OwnConfigurationFiles() {
  std::vector<std::string> files = {"/etc/asound.conf"};
  const std::string home = Home();
  if (!home.empty()) {
    files.push_back(home + "/.asoundrc");
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    files.push_back(std::string(xdg) + "/alsa/asoundrc");
  } else if (!home.empty()) {
    files.push_back(home + "/.config/alsa/asoundrc");
  }
  return files;
}

// The PCM names those files define (a file that does not exist or does not parse defines none).
std::set<std::string> OwnPcmNames() {
  std::set<std::string> names;
  for (const std::string& file : OwnConfigurationFiles()) {
    if (access(file.c_str(), R_OK) != 0) {
      continue;
    }
    snd_config_t* top = nullptr;
    if (snd_config_top(&top) < 0) {
      continue;
    }
    snd_input_t* in = nullptr;
    if (snd_input_stdio_open(&in, file.c_str(), "r") >= 0) {
      snd_config_load(top, in);
      snd_input_close(in);
    }
    snd_config_t* pcm = nullptr;
    if (snd_config_search(top, "pcm", &pcm) >= 0) {
      for (snd_config_t* node : Children(pcm)) {
        names.insert(IdOf(node));
      }
    }
    snd_config_delete(top);
  }
  return names;
}

// Every word of the text values under `node` (but its plug-in type): a slave named as "name",
// "plug:name" or "plug:{SLAVE=name}" appears among them.
void CollectWords(snd_config_t* node, std::vector<std::string>& words) {
  if (snd_config_get_type(node) == SND_CONFIG_TYPE_COMPOUND) {
    for (snd_config_t* child : Children(node)) {
      if (IdOf(child) != "type") {
        CollectWords(child, words);
      }
    }
    return;
  }
  const char* text = nullptr;
  if (snd_config_get_type(node) != SND_CONFIG_TYPE_STRING ||
      snd_config_get_string(node, &text) < 0 || !text) {
    return;
  }
  std::string word;
  for (const char* c = text;; ++c) {
    if (*c == '\0' || std::string_view(":,={}'\" \t").find(*c) != std::string_view::npos) {
      if (!word.empty()) {
        words.push_back(word);
      }
      word.clear();
      if (*c == '\0') {
        break;
      }
    } else {
      word += *c;
    }
  }
}

} // namespace

bool IsPcmBuildingBlock(const std::string& id) {
  static const char* const kBlocks[] = {"hw",   "plughw", "plug", "dsnoop", "tee",
                                        "file", "null",   "shm",  "cards",  "rate_convert"};
  return std::any_of(std::begin(kBlocks), std::end(kBlocks),
                     [&id](const char* name) { return id == name; });
}

std::vector<std::string> ChoosablePcmNames(snd_config_t* config) {
  snd_config_t* pcm = nullptr;
  if (!config || snd_config_search(config, "pcm", &pcm) < 0) {
    return {};
  }
  const std::vector<snd_config_t*> definitions = Children(pcm);
  auto definitionOf = [&definitions](const std::string& id) -> snd_config_t* {
    for (snd_config_t* node : definitions) {
      if (IdOf(node) == id) {
        return node;
      }
    }
    return nullptr;
  };
  const std::set<std::string> own = OwnPcmNames();
  std::set<std::string> chosen;
  std::deque<std::string> pending;
  for (snd_config_t* node : definitions) {
    const std::string id = IdOf(node);
    if (!IsPcmBuildingBlock(id) && (IsHostChoice(id) || own.count(id) > 0)) {
      chosen.insert(id);
      pending.push_back(id);
    }
  }
  // What the chosen definitions name must open as well.
  while (!pending.empty()) {
    std::vector<std::string> words;
    CollectWords(definitionOf(pending.front()), words);
    pending.pop_front();
    for (const std::string& word : words) {
      if (!IsPcmBuildingBlock(word) && chosen.count(word) == 0 && definitionOf(word)) {
        chosen.insert(word);
        pending.push_back(word);
      }
    }
  }
  std::vector<std::string> names;
  for (snd_config_t* node : definitions) {
    const std::string id = IdOf(node);
    if (chosen.count(id) > 0) {
      names.push_back(id);
    }
  }
  return names;
}

void KeepOnlyChoosable(snd_config_t* config) {
  if (!config) {
    return;
  }
  const std::vector<std::string> names = ChoosablePcmNames(config);
  snd_config_t* pcm = nullptr;
  if (snd_config_search(config, "pcm", &pcm) >= 0) {
    for (snd_config_t* node : Children(pcm)) {
      const std::string id = IdOf(node);
      if (!IsPcmBuildingBlock(id) && std::find(names.begin(), names.end(), id) == names.end()) {
        snd_config_delete(node);
      }
    }
  }
}

} // namespace VkxAlsa
