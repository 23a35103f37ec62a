#include "MainScripts/Update/MirrorList.h"

#include <algorithm>
#include <utility>

namespace hotshell {

MirrorList::MirrorList(std::vector<std::string> bases) {
    for (auto& base : bases) {
        if (mBases.size() == kMaxMirrors) break;
        if (std::find(mBases.begin(), mBases.end(), base) == mBases.end()) mBases.push_back(std::move(base));
    }
}

std::optional<MirrorList::Place> MirrorList::Locate(const std::string& url) const {
    // The longest base that holds it: one base may be a prefix of another ("…/cdn" and "…/cdn2").
    std::optional<Place> found;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < mBases.size(); ++i) {
        const std::string& base = mBases[i];
        if (url.size() > base.size() + 1 && url.compare(0, base.size(), base) == 0 && url[base.size()] == '/' &&
            (!found || base.size() > longest)) {
            found = Place{i, url.substr(base.size() + 1)};
            longest = base.size();
        }
    }
    return found;
}

}  // namespace hotshell
