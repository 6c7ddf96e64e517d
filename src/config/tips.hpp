#pragma once

#include <string>
#include <vector>

namespace zembra::config {

// The 45 usage tips shown under the busy spinner, in order. Tip 5 names the documentation page of
// the deployment's web site (DOCS_BASE_URL + "/README.html").
const std::vector<std::string>& TIPS();

}  // namespace zembra::config
