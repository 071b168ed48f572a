// libFuzzer target: address tokenising and SQL building on arbitrary bytes (see
// address_input.hpp). Each input yields no words or one SELECT that the server reads as
// intended; anything else aborts with the fault.

#include "address_input.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto problem = quorvel_routing::fuzz::check_address_input(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!problem.empty()) {
        std::fprintf(stderr, "address SQL: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
