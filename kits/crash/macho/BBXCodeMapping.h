#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// A symbol file to hand to the symbol service: where it is, and which kind of
// source it came from (set by whoever found it; 0 and empty until then).
class BBXCodeMapping {
public:
    static std::unique_ptr<BBXCodeMapping> mappingWithURL(const std::filesystem::path& url) {
        return std::make_unique<BBXCodeMapping>(url);
    }
    explicit BBXCodeMapping(std::filesystem::path url) : url_(std::move(url)) {}

    const std::filesystem::path& URL() const { return url_; }
    int32_t source() const { return source_; }
    void setSource(int32_t source) { source_ = source; }
    const std::string& sourceName() const { return sourceName_; }
    void setSourceName(std::string name) { sourceName_ = std::move(name); }

private:
    std::filesystem::path url_;
    int32_t source_ = 0;
    std::string sourceName_;
};
