#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "server/request_context.h"

namespace ls {

// "/getlicense.html": decode, record the computer, hand out the licence.
// Every refusal and failure leaves the response untouched (an empty reply).
void HandleGetLicense(server::RequestContext& ctx);
std::vector<std::string> SplitText(std::string_view text, char separator);

}  // namespace ls
