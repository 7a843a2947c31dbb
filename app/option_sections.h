// The application-wide sections of the configuration: general, general_additional, transfer,
// diagnostics, fax, network, restrictions (read only) and provision (the remembered login).
#pragma once

namespace vkx::app {

class TNimbaloOptions;

// Gives the configuration object the defaults, readers and writers of these sections.
void RegisterApplicationSections(TNimbaloOptions& options);

} // namespace vkx::app
