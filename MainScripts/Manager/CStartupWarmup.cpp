#include "MainScripts/Manager/CStartupWarmup.h"

#include <google/protobuf/repeated_field.h>

#include <any>
#include <queue>
#include <string>

#include "MainScripts/Network/Common/CircularBuffer.h"
#include "MainScripts/ProjectScript/CBetterDic.h"
#include "MainScripts/ProjectScript/CBetterList.h"

// Standard containers over the shell's and the engine's own types may be instantiated here
// once for every module. Those over built-in types only are instantiated wherever they are
// used, and the repeated field of 32-bit integers comes instantiated with its library.
template class std::unordered_map<std::int32_t, Dot2>;
template class std::unordered_map<std::int32_t, engine::Vector2Int>;
template class std::vector<engine::Touch>;

namespace {

// Creates one empty container and drops it at once.
template <class Container, class... Args>
void MakeAndDrop(Args&&... args) {
    Container container(std::forward<Args>(args)...);
    // Keeps the compiler from folding the instance away.
    asm volatile("" : : "r"(&container) : "memory");
}

}  // namespace

void CStartupWarmup::Run() {
    // "Object" is the shell's any-value type, as in the callbacks' data.
    using Object = std::any;
    MakeAndDrop<std::unordered_map<std::string, std::uint8_t>>();
    MakeAndDrop<std::unordered_map<std::int32_t, Object>>();
    MakeAndDrop<std::unordered_map<std::int64_t, bool>>();
    MakeAndDrop<std::unordered_map<std::uint8_t, std::uint8_t>>();
    MakeAndDrop<std::unordered_map<std::int32_t, std::int32_t>>();
    MakeAndDrop<std::unordered_map<std::string, std::int32_t>>();
    MakeAndDrop<std::unordered_map<std::int32_t, float>>();
    MakeAndDrop<std::unordered_map<std::uint32_t, std::uint32_t>>();
    MakeAndDrop<std::unordered_map<std::uint32_t, Object>>();
    MakeAndDrop<std::unordered_map<std::string, Object>>();
    MakeAndDrop<std::unordered_map<std::int32_t, std::int64_t>>();
    MakeAndDrop<std::unordered_map<std::int32_t, Dot2>>();
    MakeAndDrop<std::unordered_map<std::int32_t, engine::Vector2Int>>();
    MakeAndDrop<CBetterDic<std::uint32_t, std::string>>();
    MakeAndDrop<google::protobuf::RepeatedField<std::int32_t>>();
    MakeAndDrop<CBetterList<Dot2>>();
    MakeAndDrop<std::vector<engine::Touch>>();
    MakeAndDrop<std::vector<std::int32_t>>();
    MakeAndDrop<std::vector<std::uint32_t>>();
    MakeAndDrop<std::vector<Object>>();
    MakeAndDrop<std::queue<std::int32_t>>();
    MakeAndDrop<CircularBuffer<std::uint8_t>>(0);
}
