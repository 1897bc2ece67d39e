// libFuzzer's entry (tools/fuzz.sh): the first byte picks the parser.
#include "fuzztargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vireon::fuzz::runTagged(data, size);
    return 0;
}
