// SPDX-License-Identifier: MIT
#include "owners/json_values.h"

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <initializer_list>
#include <vector>

namespace linkreport::owners {

namespace {

// NOLINTBEGIN(readability-identifier-naming): RapidJSON's handler concept.
class Handler {
public:
    explicit Handler(const JsonVisitor& visit) : visit_(visit) { path_.reserve(jsonDepthCap); }

    bool Null() { return scalar({}); }
    bool Bool(bool /*value*/) { return scalar({}); }
    bool Int(int value) { return scalar({std::nullopt, value}); }
    bool Uint(unsigned value) { return scalar({std::nullopt, value}); }
    bool Int64(std::int64_t value) { return scalar({std::nullopt, value}); }
    bool Uint64(std::uint64_t value) {
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return scalar({});
        return scalar({std::nullopt, static_cast<std::int64_t>(value)});
    }
    bool Double(double /*value*/) { return scalar({}); }
    bool RawNumber(const char* /*text*/, rapidjson::SizeType /*length*/, bool /*copy*/) {
        return scalar({});
    }
    bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
        return scalar({std::string_view(text, length), std::nullopt});
    }
    bool StartObject() { return open(false); }
    bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
        path_[depth_ - 1].key.assign(text, length);
        return true;
    }
    bool EndObject(rapidjson::SizeType /*members*/) { return close(); }
    bool StartArray() { return open(true); }
    bool EndArray(rapidjson::SizeType /*elements*/) { return close(); }

private:
    bool scalar(const JsonScalar& value) {
        visit_(JsonPath(path_.data(), depth_), value);
        next();
        return true;
    }

    // The steps' strings keep their storage from one container to the next.
    bool open(bool inArray) {
        if (depth_ == jsonDepthCap) return false;
        if (depth_ == path_.size()) path_.emplace_back();
        JsonStep& step = path_[depth_++];
        step.inArray = inArray;
        step.key.clear();
        step.index = 0;
        return true;
    }

    bool close() {
        --depth_;
        next();
        return true;
    }

    void next() {
        if (depth_ > 0 && path_[depth_ - 1].inArray) ++path_[depth_ - 1].index;
    }

    const JsonVisitor& visit_;
    std::vector<JsonStep> path_;
    std::size_t depth_ = 0;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace

bool isPath(JsonPath path, std::initializer_list<std::string_view> keys) {
    if (path.size() != keys.size()) return false;
    std::size_t i = 0;
    for (const std::string_view key : keys) {
        const JsonStep& step = path[i++];
        if (key.empty() ? !step.inArray : step.inArray || step.key != key) return false;
    }
    return true;
}

bool visitJson(std::string& text, const JsonVisitor& visit) {
    Handler handler(visit);
    rapidjson::InsituStringStream stream(text.data());
    rapidjson::Reader reader;
    return !reader
                .Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag>(stream,
                                                                                     handler)
                .IsError();
}

}  // namespace linkreport::owners
