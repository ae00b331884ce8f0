/*
 * Declares the application-named event, whose payload holds its identifier, its name and its
 * attributes under the keys below.
 */
#pragma once

#include <string>

#include "kits/TallyKit/TLYAttributeDictionary.h"
#include "kits/TallyKit/TLYEvent.h"

// An event the application names itself ("custom").
class TLYCustomEvent final : public TLYEvent {
public:
    static constexpr const char* kCustomTypeKey = "custom_type";
    static constexpr const char* kCustomAttributesKey = "custom_attributes";

    TLYCustomEvent(std::string customEventName, const os::Value::Dictionary* customAttributes);

    const std::string& customEventName() const { return customEventName_; }
    const TLYAttributeDictionary& customAttributes() const { return customAttributes_; }

    std::string name() const override { return "custom"; }
    os::Value::Dictionary dictionaryRepresentation() const override;
    // Without building that dictionary where its strings need no escaping.
    bool appendPayloadJSON(std::string& out) const override;
    std::string description() const override;

private:
    // Returned by reference from customEventName() and written unescaped into the payload when it
    // is plain text.
    std::string customEventName_;
    TLYAttributeDictionary customAttributes_;
};
