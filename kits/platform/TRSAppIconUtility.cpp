/*
 * Resolves the application icon from the bundle's icon name: mainAppIcon checks the name and asks
 * the bundle for the PNG resource, fetchApplicationIcon turns that path into a TRSIcon, and
 * applicationIcon caches the result per utility.
 */
#include "kits/platform/TRSAppIconUtility.h"

namespace {

constexpr const char* kIconType = "png";

} // namespace

TRSAppIconUtility::TRSAppIconUtility(const os::Bundle& bundle) : bundle_(bundle)
{
}

const std::optional<TRSIcon>& TRSAppIconUtility::applicationIcon() const
{
    // call_once makes concurrent first calls wait on a single fetch; a nullopt result is cached
    // too, so a missing icon is not searched for again.
    std::call_once(iconOnce_, [this] { icon_ = fetchApplicationIcon(); });
    return icon_;
}

std::optional<std::filesystem::path> TRSAppIconUtility::mainAppIcon() const
{
    const std::string* name = bundle_.objectForInfoDictionaryKey(kIconFileKey).asString();
    if (name == nullptr || name->empty())
        return std::nullopt;
    std::filesystem::path file(*name);
    // A plain name: no folders may lead out of the bundle.
    if (file.has_parent_path() || file.filename() != file)
        return std::nullopt;
    const std::string extension = file.extension().string();
    // "AppIcon.jpg" is refused here instead of being looked up as "AppIcon" of type png.
    if (!extension.empty() && extension != std::string(".") + kIconType)
        return std::nullopt;
    return bundle_.pathForResource(file.stem().string(), kIconType);
}

std::optional<TRSIcon> TRSAppIconUtility::fetchApplicationIcon() const
{
    const auto file = mainAppIcon();
    if (!file)
        return std::nullopt;
    return TRSIcon::initWithImage(*file);
}
