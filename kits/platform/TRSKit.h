#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a kit is to the registry. C++ has no classes to look up by name, so a
// kit makes itself known with a TRSKitClass that it registers under its class
// name (TRSKitClassRegistry::registerKitClass, usually from a static object in
// the kit's own source): "a class named X exists" becomes "a kit class named X
// is registered", and "X adopts TRSKit" becomes "its descriptor carries a
// TRSKit conformance".

// The class methods of a kit that adopts TRSKit. bundleIdentifier and
// kitDisplayVersion are required; the other two are optional.
struct TRSKit {
    std::function<std::string()> bundleIdentifier;
    std::function<std::string()> kitDisplayVersion;
    std::function<std::optional<std::string>()> kitBuildVersion;
    std::function<void()> initializeIfNeeded;
};

// A kit of an older generation: no TRSKit, but a shared instance that starts
// itself and names its identifier and version. A member left empty is a
// method the instance does not answer.
struct TRSLegacyKitInstance {
    std::function<void()> start;
    std::function<std::string()> bundleIdentifier;
    std::function<std::string()> version;
};

// One kit class: its name, and either a TRSKit conformance or (for a legacy
// kit) a shared instance; a descriptor with neither is no kit at all.
struct TRSKitClass {
    std::string name;
    std::optional<TRSKit> kit;
    std::function<std::shared_ptr<TRSLegacyKitInstance>()> sharedInstance;

    // Adopting TRSKit means answering both required methods.
    bool conformsToTRSKit() const { return kit && kit->bundleIdentifier && kit->kitDisplayVersion; }
};

// An instance of a kit, for callers that hand the registry objects rather
// than classes.
class TRSKitObject {
public:
    virtual ~TRSKitObject() = default;
    // The kit class this object is an instance of.
    virtual const TRSKitClass& kitClass() const = 0;
};

// The kit classes of this process, by name. Descriptors live as long as the
// process: the registry hands out references to them and compares kits by
// identity.
class TRSKitClassRegistry {
public:
    // Registers `kitClass` under its name and returns the stored descriptor;
    // a name that is already registered keeps its first descriptor.
    static const TRSKitClass& registerKitClass(TRSKitClass kitClass);
    // The descriptor of that name, or null: NSClassFromString for kits.
    static const TRSKitClass* kitClassNamed(std::string_view name);
};

// One element handed to Trestle::with: a kit class or a kit instance.
class TRSKitReference {
public:
    TRSKitReference(const TRSKitClass& kitClass) : kitClass_(&kitClass) {}
    TRSKitReference(const TRSKitObject& object) : kitClass_(&object.kitClass()) {}

    const TRSKitClass& kitClass() const { return *kitClass_; }

private:
    const TRSKitClass* kitClass_;
};
