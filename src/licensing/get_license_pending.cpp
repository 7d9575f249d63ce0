// Placeholder until the licence endpoint lands: every request gets the empty reply.
#include "licensing/get_license.h"

namespace ls {
void HandleGetLicense(server::RequestContext&) {}
std::vector<std::string> SplitText(std::string_view text, char) { return {std::string(text)}; }
}  // namespace ls
