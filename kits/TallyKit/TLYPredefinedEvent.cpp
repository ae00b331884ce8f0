/*
 * Builds the predefined events. Each factory creates the event through make() with its type string
 * and the caller's custom attributes. It then adds its own attributes under the names below in a
 * fixed order, using the price or boolean variant for prices and success flags.
 * dictionaryRepresentation() and description() combine the identifier, the type and both attribute
 * sets.
 */
#include "kits/TallyKit/TLYPredefinedEvent.h"

namespace {

// The predefined attribute names.
constexpr const char* kMethod = "method";
constexpr const char* kSuccess = "success";
constexpr const char* kContentName = "content_name";
constexpr const char* kContentType = "content_type";
constexpr const char* kContentId = "content_id";
// Both purchase and add_to_cart use item_price; start_checkout puts its price under total_price
// instead.
constexpr const char* kItemPrice = "item_price";
constexpr const char* kTotalPrice = "total_price";
constexpr const char* kCurrency = "currency";
constexpr const char* kItemName = "item_name";
constexpr const char* kItemType = "item_type";
constexpr const char* kItemId = "item_id";
constexpr const char* kItemCount = "item_count";
constexpr const char* kLevelName = "level_name";
constexpr const char* kScore = "score";
constexpr const char* kRating = "rating";
constexpr const char* kQuery = "query";

using Pointer = TLYPredefinedEvent::Pointer;

// Returns a shared pointer so each factory can fill predefinedAttributes_ through it after
// construction; custom may be null and is passed on as given.
Pointer make(const char* type, const TLYPredefinedEvent::Attributes* custom)
{
    return std::make_shared<TLYPredefinedEvent>(type, custom);
}

} // namespace

// customAttributes_ is built straight from the pointer, which may be null. The predefined
// attributes start default-constructed and are filled only by the factories.
TLYPredefinedEvent::TLYPredefinedEvent(std::string predefinedEventName, const Attributes* customAttributes)
    : predefinedEventName_(std::move(predefinedEventName)), customAttributes_(customAttributes)
{
}

Pointer TLYPredefinedEvent::signUpEventWithMethod(const V& method, const V& success, const Attributes* custom)
{
    Pointer event = make("sign_up", custom);
    // sign_up and login add the same attributes (method, then success); only the type string
    // differs.
    event->predefinedAttributes_.addAttribute(method, kMethod);
    // Every factory that takes success adds it with addBooleanAttribute rather than addAttribute.
    event->predefinedAttributes_.addBooleanAttribute(success, kSuccess);
    return event;
}

Pointer TLYPredefinedEvent::loginEventWithMethod(const V& method, const V& success, const Attributes* custom)
{
    Pointer event = make("login", custom);
    event->predefinedAttributes_.addAttribute(method, kMethod);
    event->predefinedAttributes_.addBooleanAttribute(success, kSuccess);
    return event;
}

Pointer TLYPredefinedEvent::shareEventWithMethod(const V& method, const V& contentName, const V& contentType,
                                                 const V& contentId, const Attributes* custom)
{
    // share, rating and content_view all add content_name, content_type and content_id in that
    // order; share puts method first.
    Pointer event = make("share", custom);
    TLYAttributeDictionary& attributes = event->predefinedAttributes_;
    attributes.addAttribute(method, kMethod);
    attributes.addAttribute(contentName, kContentName);
    attributes.addAttribute(contentType, kContentType);
    attributes.addAttribute(contentId, kContentId);
    return event;
}

Pointer TLYPredefinedEvent::inviteEventWithMethod(const V& method, const Attributes* custom)
{
    // invite carries only the method.
    Pointer event = make("invite", custom);
    event->predefinedAttributes_.addAttribute(method, kMethod);
    return event;
}

Pointer TLYPredefinedEvent::purchaseEventWithPrice(const Price& price, const V& currency, const V& success,
                                                   const V& itemName, const V& itemType, const V& itemId,
                                                   const Attributes* custom)
{
    Pointer event = make("purchase", custom);
    TLYAttributeDictionary& attributes = event->predefinedAttributes_;
    // The price comes first; because it is an optional TLYDecimalNumber rather than an os::Value,
    // it goes through addPriceAttribute.
    attributes.addPriceAttribute(price, kItemPrice);
    attributes.addAttribute(currency, kCurrency);
    attributes.addBooleanAttribute(success, kSuccess);
    attributes.addAttribute(itemName, kItemName);
    attributes.addAttribute(itemType, kItemType);
    attributes.addAttribute(itemId, kItemId);
    return event;
}

Pointer TLYPredefinedEvent::levelStartEventWithLevelName(const V& levelName, const Attributes* custom)
{
    // level_start carries only the level name; level_end adds score and success to it.
    Pointer event = make("level_start", custom);
    event->predefinedAttributes_.addAttribute(levelName, kLevelName);
    return event;
}

Pointer TLYPredefinedEvent::levelEndEventWithLevelName(const V& levelName, const V& score, const V& success,
                                                       const Attributes* custom)
{
    Pointer event = make("level_end", custom);
    TLYAttributeDictionary& attributes = event->predefinedAttributes_;
    attributes.addAttribute(levelName, kLevelName);
    // score is added as given, with no numeric handling like the price gets.
    attributes.addAttribute(score, kScore);
    attributes.addBooleanAttribute(success, kSuccess);
    return event;
}

Pointer TLYPredefinedEvent::addToCartEventWithPrice(const Price& price, const V& currency, const V& itemName,
                                                    const V& itemType, const V& itemId, const Attributes* custom)
{
    Pointer event = make("add_to_cart", custom);
    TLYAttributeDictionary& attributes = event->predefinedAttributes_;
    // Same attributes as purchase, without success.
    attributes.addPriceAttribute(price, kItemPrice);
    attributes.addAttribute(currency, kCurrency);
    attributes.addAttribute(itemName, kItemName);
    attributes.addAttribute(itemType, kItemType);
    attributes.addAttribute(itemId, kItemId);
    return event;
}

Pointer TLYPredefinedEvent::startCheckoutEventWithPrice(const Price& price, const V& currency, const V& itemCount,
                                                        const Attributes* custom)
{
    Pointer event = make("start_checkout", custom);
    TLYAttributeDictionary& attributes = event->predefinedAttributes_;
    // The checkout price is a total, so it goes under total_price rather than item_price.
    attributes.addPriceAttribute(price, kTotalPrice);
    attributes.addAttribute(currency, kCurrency);
    // item_count goes through addAttribute as given, with no conversion here.
    attributes.addAttribute(itemCount, kItemCount);
    return event;
}

Pointer TLYPredefinedEvent::ratingEventWithRating(const V& rating, const V& contentName, const V& contentType,
                                                  const V& contentId, const Attributes* custom)
{
    Pointer event = make("rating", custom);
    TLYAttributeDictionary& attributes = event->predefinedAttributes_;
    // rating comes before the three content fields.
    attributes.addAttribute(rating, kRating);
    attributes.addAttribute(contentName, kContentName);
    attributes.addAttribute(contentType, kContentType);
    attributes.addAttribute(contentId, kContentId);
    return event;
}

Pointer TLYPredefinedEvent::contentViewEventWithName(const V& contentName, const V& contentType, const V& contentId,
                                                     const Attributes* custom)
{
    Pointer event = make("content_view", custom);
    TLYAttributeDictionary& attributes = event->predefinedAttributes_;
    attributes.addAttribute(contentName, kContentName);
    attributes.addAttribute(contentType, kContentType);
    attributes.addAttribute(contentId, kContentId);
    return event;
}

Pointer TLYPredefinedEvent::searchEventWithQuery(const V& query, const Attributes* custom)
{
    // search carries only the query.
    Pointer event = make("search", custom);
    event->predefinedAttributes_.addAttribute(query, kQuery);
    return event;
}

os::Value::Dictionary TLYPredefinedEvent::dictionaryRepresentation() const
{
    // Four entries: the event identifier, the type string, then the custom and the predefined
    // attribute dictionaries.
    return {{kEventIdKey, identifier()},
            {kPredefinedTypeKey, predefinedEventName_},
            {kCustomAttributesKey, customAttributes_.dictionaryRepresentation()},
            {kPredefinedAttributesKey, predefinedAttributes_.dictionaryRepresentation()}};
}

std::string TLYPredefinedEvent::description() const
{
    // Example: a level_start event gives "<TLYPredefinedEvent: level_start", then the predefined
    // and custom attribute descriptions on their own lines, then ">".
    return "<TLYPredefinedEvent: " + predefinedEventName_ + "\n" + predefinedAttributes_.description() + "\n" +
           customAttributes_.description() + ">";
}
