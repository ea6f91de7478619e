// The protection of the page that holds an address, as "rwx" with "-" for
// what is missing ("" when the address is not mapped).
#pragma once

#include <string>

namespace translate_test {

std::string page_protection(const void* address);

} // namespace translate_test
