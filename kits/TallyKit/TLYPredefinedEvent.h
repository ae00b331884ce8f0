/*
 * Declares the predefined event: a TLYEvent whose name() is always "predefined", with its actual
 * kind kept in predefinedEventName_. Static factories, one per kind, return a shared pointer with
 * that kind's attributes already added. The constructor alone sets only the kind and the custom
 * attributes. The three key constants name the entries that dictionaryRepresentation() adds next
 * to the event id.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kits/TallyKit/TLYAttributeDictionary.h"
#include "kits/TallyKit/TLYDecimalNumber.h"
#include "kits/TallyKit/TLYEvent.h"

// One of the twelve events the kit knows ("predefined"): its type, its own
// attributes in a fixed order and the caller's custom ones. Every argument
// may be null (nil): a null attribute is left out.
class TLYPredefinedEvent final : public TLYEvent {
public:
    // predefined_type holds the kind string, such as "purchase".
    static constexpr const char* kPredefinedTypeKey = "predefined_type";
    static constexpr const char* kCustomAttributesKey = "custom_attributes";
    static constexpr const char* kPredefinedAttributesKey = "predefined_attributes";

    using Attributes = os::Value::Dictionary;
    using Pointer = std::shared_ptr<TLYPredefinedEvent>;
    using Price = std::optional<TLYDecimalNumber>;
    using V = os::Value;

    // Must stay public: the factories build through std::make_shared, which needs an accessible
    // constructor.
    TLYPredefinedEvent(std::string predefinedEventName, const Attributes* customAttributes);

    static Pointer signUpEventWithMethod(const V& method, const V& success, const Attributes* custom);
    static Pointer loginEventWithMethod(const V& method, const V& success, const Attributes* custom);
    static Pointer shareEventWithMethod(const V& method, const V& contentName, const V& contentType,
                                        const V& contentId, const Attributes* custom);
    static Pointer inviteEventWithMethod(const V& method, const Attributes* custom);
    static Pointer purchaseEventWithPrice(const Price& price, const V& currency, const V& success,
                                          const V& itemName, const V& itemType, const V& itemId,
                                          const Attributes* custom);
    static Pointer levelStartEventWithLevelName(const V& levelName, const Attributes* custom);
    static Pointer levelEndEventWithLevelName(const V& levelName, const V& score, const V& success,
                                              const Attributes* custom);
    static Pointer addToCartEventWithPrice(const Price& price, const V& currency, const V& itemName,
                                           const V& itemType, const V& itemId, const Attributes* custom);
    static Pointer startCheckoutEventWithPrice(const Price& price, const V& currency, const V& itemCount,
                                               const Attributes* custom);
    static Pointer ratingEventWithRating(const V& rating, const V& contentName, const V& contentType,
                                         const V& contentId, const Attributes* custom);
    static Pointer contentViewEventWithName(const V& contentName, const V& contentType, const V& contentId,
                                            const Attributes* custom);
    static Pointer searchEventWithQuery(const V& query, const Attributes* custom);

    const std::string& predefinedEventName() const { return predefinedEventName_; }
    const TLYAttributeDictionary& customAttributes() const { return customAttributes_; }
    const TLYAttributeDictionary& predefinedAttributes() const { return predefinedAttributes_; }

    // Every kind reports the same name(); the kind itself is available only from
    // predefinedEventName().
    std::string name() const override { return "predefined"; }
    os::Value::Dictionary dictionaryRepresentation() const override;
    std::string description() const override;

private:
    std::string predefinedEventName_;
    // Outside code can only read these; the static factories write predefinedAttributes_ directly
    // as members.
    TLYAttributeDictionary customAttributes_;
    TLYAttributeDictionary predefinedAttributes_;
};
