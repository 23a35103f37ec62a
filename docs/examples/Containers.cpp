// Pooled containers and points: a path of grid points, a dictionary with cached views, and a
// circular buffer of received bytes.
#include <cstdint>
#include <string>

#include "MainScripts/Network/Common/CircularBuffer.h"
#include "MainScripts/ProjectScript/CBetterDic.h"
#include "MainScripts/ProjectScript/CBetterList.h"
#include "MainScripts/Struct/Dot2.h"

int GuideContainers() {
    CBetterList<Dot2> path;
    for (int i = 0; i < 4; ++i) path.Add(Dot2(i, i * i));
    const Dot2 last = path[path.size - 1];  // (3, 9); size is the logical count

    CBetterDic<std::string, int> stock;
    stock.Add("potion", 3);
    stock.Add("arrow", 40);
    int arrows = 0;
    stock.TryGetValue("arrow", arrows);

    CircularBuffer<std::uint8_t> received(8);
    for (std::uint8_t b : {1, 2, 3}) received.Put(b);
    const std::uint8_t first = received.Get();  // 1; two left

    return last.y + arrows + first;  // 9 + 40 + 1
}
