// The engine's C entry points. Only the content hash is exported so far.
#include <cstdint>

#define ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

ENGINE_EXPORT std::uint32_t engine_content_hash()
{
    return 0x57454e44u;
}
