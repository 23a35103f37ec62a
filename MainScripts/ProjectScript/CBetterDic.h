#pragma once
// A hash map that can also keep, on request, a list of its keys and a list of its values in
// the order they were added, so callers can reach the n-th key or value by position and
// search values with the list's match functions. The lists change only through the steps of
// Add, Remove, Clear and the indexer's write; nothing rebuilds them from the map, so once the
// indexer's write or repeated values come into play their positions may no longer line up.
// One thread; shared by reference.
#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "Engine/Core/Api.h"
#include "Engine/Core/Errors.h"
#include "MainScripts/ProjectScript/CBetterList.h"
#include "MainScripts/ProjectScript/ElementEquality.h"

template <class Key, class Value>
class HOTSHELL_API CBetterDic {
public:
    using Map = std::unordered_map<Key, Value>;
    using Predicate = typename CBetterList<Value>::Predicate;
    using CompareFunc_2 = typename CBetterList<Value>::CompareFunc_2;

    // Whether the value list is maintained; callers may change it at any time.
    bool mIsHasValues = false;

    CBetterDic() = default;
    CBetterDic(bool isHasKey, bool isHasValue) : mIsHasValues(isHasValue), mIsHasKeys(isHasKey) {}
    CBetterDic(const CBetterDic&) = delete;
    CBetterDic& operator=(const CBetterDic&) = delete;
    // A moved-from dictionary is empty and keeps which lists it maintains.
    CBetterDic(CBetterDic&& other) noexcept
        : mIsHasValues(other.mIsHasValues),
          mDic(std::exchange(other.mDic, {})),
          mIsHasKeys(other.mIsHasKeys),
          mKeys(std::move(other.mKeys)),
          mValues(std::move(other.mValues)) {}
    CBetterDic& operator=(CBetterDic&& other) noexcept {
        if (this != &other) {
            mIsHasValues = other.mIsHasValues;
            mDic = std::exchange(other.mDic, {});
            mIsHasKeys = other.mIsHasKeys;
            mKeys = std::move(other.mKeys);
            mValues = std::move(other.mValues);
        }
        return *this;
    }

    // Reading hands out the map itself; replacing it leaves both lists as they are.
    Map& Dic() { return mDic; }
    const Map& Dic() const { return mDic; }
    void Dic(Map map) { mDic = std::move(map); }

    const Value& operator[](const Key& i) const {
        auto it = mDic.find(i);
        if (it == mDic.end()) throw KeyNotFound();
        return it->second;
    }

    // The indexer's write. With the value list maintained the entry's value moves to the end
    // of that list, and an absent key fails before anything changes; the key list is never
    // touched.
    void Set(const Key& i, const Value& value) {
        if (mIsHasValues) {
            const Value& old = (*this)[i];
            CBetterList<Value>& values = Values();
            values.Remove(old);
            values.Add(value);
        }
        mDic.insert_or_assign(i, value);
    }

    std::int32_t Count() const { return static_cast<std::int32_t>(mDic.size()); }

    // Bounded by the map's Count, not the list's; an unmaintained list gives the default.
    Key GetKey(std::int32_t index) {
        if (index >= 0 && mIsHasKeys && index < Count()) return Keys()[index];
        return Key{};
    }
    Value GetValue(std::int32_t index) {
        if (index >= 0 && mIsHasValues && index < Count()) return Values()[index];
        return Value{};
    }

    // A replacement keeps list positions: the new value takes the place of the first value
    // equal to the old one. An existing key without isCovery changes nothing.
    void Add(const Key& key, const Value& value, bool isCovery = false) {
        auto it = mDic.find(key);
        if (it == mDic.end()) {
            mDic.emplace(key, value);
            if (mIsHasKeys) Keys().Add(key);
            if (mIsHasValues) Values().Add(value);
            return;
        }
        if (!isCovery) return;
        // A key or old value that the list never saw is found at -1, and writing there fails
        // with index out of range before the map changes.
        if (mIsHasKeys) {
            CBetterList<Key>& keys = Keys();
            keys[keys.IndexOf(key)] = key;
        }
        if (mIsHasValues) {
            CBetterList<Value>& values = Values();
            values[values.IndexOf(it->second)] = value;
        }
        it->second = value;
    }

    void Remove(const Key& key) {
        auto it = mDic.find(key);
        if (it == mDic.end()) return;
        if (mIsHasKeys) Keys().Remove(key);
        // With repeated values this may take another entry's element.
        if (mIsHasValues) Values().Remove(it->second);
        mDic.erase(it);
    }

    bool ContainsKey(const Key& key) const { return mDic.find(key) != mDic.end(); }

    bool TryGetValue(const Key& key, Value& value) const {
        auto it = mDic.find(key);
        if (it == mDic.end()) {
            value = Value{};
            return false;
        }
        value = it->second;
        return true;
    }

    // Searches the map, not the value list.
    bool ContainsValue(const Value& value) const {
        for (const auto& entry : mDic)
            if (hotshell::ElementEquals(entry.second, value)) return true;
        return false;
    }

    // The maintained lists keep their elements in pooled slots.
    void Clear() {
        mDic.clear();
        if (mIsHasKeys && mKeys) mKeys->Clear();
        if (mIsHasValues && mValues) mValues->Clear();
    }

    void FindAll(const Predicate& match, CBetterList<Value>& list) { Values().FindAll(match, list); }
    void FindAll(const CompareFunc_2& match, const std::any& obj, CBetterList<Value>& list) {
        Values().FindAll(match, obj, list);
    }
    Value Find(const Predicate& match) { return Values().Find(match); }
    Value Find(const CompareFunc_2& match, const std::any& obj) { return Values().Find(match, obj); }
    void GetRange(std::int32_t startIndex, std::int32_t count, CBetterList<Value>& list) {
        Values().GetRange(startIndex, count, list);
    }

    // The map's entries as key-value pairs, in the map's own order.
    typename Map::const_iterator begin() const { return mDic.begin(); }
    typename Map::const_iterator end() const { return mDic.end(); }

private:
    static engine::KeyNotFoundError KeyNotFound() {
        return engine::KeyNotFoundError("the given key was not present in the dictionary.", "i");
    }

    // Each list comes into being, empty, the first time an operation needs it.
    CBetterList<Key>& Keys() {
        if (!mKeys) mKeys = std::make_unique<CBetterList<Key>>();
        return *mKeys;
    }
    CBetterList<Value>& Values() {
        if (!mValues) mValues = std::make_unique<CBetterList<Value>>();
        return *mValues;
    }

    Map mDic;
    bool mIsHasKeys = false;
    std::unique_ptr<CBetterList<Key>> mKeys;
    std::unique_ptr<CBetterList<Value>> mValues;
};

extern template class CBetterDic<std::uint32_t, std::string>;
