#pragma once
// Badge: one visitor's badge, a 540 x 856 RGB card image with the QR code of
// the card number, the brand name, the photo and the visitor's details; or,
// without a record, a placeholder. Made for one request: makePNG for the
// browser, _getB64PDF (an ID-1 card) for the badge mail (Email/badge_mail).
// Logs on the "badge" logger.
//
// Failures (the dispatcher classifies them):
//   construction: ConfigError without Badge name; BadgeError for a record
//     without cards, securityGroup, cardholderPersonalDetail or lastName;
//     InvalidInputError for a validity date that is not ISO 8601
//   rendering: InvalidInputError for a card code that is not hexadecimal or
//     a photo that is not base64 or too large; BadgeError for a photo that
//     is no image, a missing font, a null access group name
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "badge/badge_data.hpp"
#include "badge/handles.hpp"
#include "core/app_context.hpp"

namespace krl {

class FontCache;

class Badge {
public:
    static constexpr int kWidth = 540;
    static constexpr int kHeight = 856;
    static constexpr int kMargin = 40;
    static constexpr int kModulePixels = 17;
    // ID-1 card (53.98 mm x 85.6 mm) in points, and the image's scale on it.
    static constexpr double kPdfWidth = 153.014;
    static constexpr double kPdfHeight = 242.646;
    static constexpr double kPdfScale = 0.284;

    // `record`: a cardholder record; null or an empty object gives a placeholder.
    // `fonts`: parsed fonts kept between renders; null loads them anew.
    Badge(const boost::json::value& record, const AppContext& app, FontCache* fonts = nullptr);

    std::string makePNG() const;
    std::string _getB64PDF() const;
    // Base64 text of the image encoded as `format` (only "PNG").
    std::string _getB64IMG(cairo_surface_t* image, std::string_view format) const;
    badge::Surface _build() const;
    const std::optional<BadgeData>& data() const { return data_; }
    const std::string& brand_name() const { return brand_name_; }
    const AppContext& app() const { return app_; }

private:
    const AppContext& app_;
    FontCache* fonts_;
    std::string brand_name_;
    std::optional<BadgeData> data_;
};

}  // namespace krl
