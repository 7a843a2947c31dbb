// The PCMs of ALSA's configuration that are sound devices a user chooses. A host's
// configuration defines dozens of PCMs (every plug-in package adds its own: the A52 encoder,
// JACK, OSS, up- and down-mixing...), and listing a PCM means opening it, which loads its
// plug-in module and everything that links (a whole video codec library behind the A52
// encoder, the JACK client and its database behind JACK). Only these are listed and opened:
// - the host's own choices where the configuration defines them: "default", "sysdefault",
//   "dmix", and "pulse" while a sound server could answer it (the cards' hardware devices are
//   listed from the cards themselves);
// - every PCM the user's or the administrator's own configuration file defines (the PCMs that
//   someone set up on purpose);
// - and what those name (their slaves), so that every listed definition still opens.
// The plug-in types that are building blocks of other definitions ("hw", "plug", "null"...)
// are never devices.
#pragma once

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

namespace VkxAlsa {

bool IsPcmBuildingBlock(const std::string& id);

// The choosable PCM names of `config` (ALSA's whole configuration), in its order.
std::vector<std::string> ChoosablePcmNames(snd_config_t* config);

// Deletes from `config` every PCM definition but the choosable PCMs and the building blocks,
// for a device scan that opens every PCM it finds.
void KeepOnlyChoosable(snd_config_t* config);

} // namespace VkxAlsa
