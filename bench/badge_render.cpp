// Micro-benchmark of the badge renderer: a full badge to PNG, the PDF card,
// and where the time goes (drawing, photo, PNG encoder), with and without the
// font cache. Built as bench-badge (Google Benchmark) by the Release build.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/json.hpp>
#include <stb/stb_image_write.h>

#include <random>
#include <vector>

#include "badge/badge.hpp"
#include "badge/badge_fonts.hpp"
#include "badge/image_codec.hpp"
#include "badge/image_writer.hpp"
#include "core/app_context.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"
#include "utils/base64.hpp"

namespace {

using namespace krl;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A visitor photo as a kiosk camera gives it: a 640 x 480 JPEG (quality 85)
// of smooth shading with noise.
std::string synthetic_photo() {
    const int w = 640, h = 480;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    std::mt19937 random(42);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            const int base[3] = {x * 255 / w, y * 255 / h, (x + y) * 255 / (w + h)};
            for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(std::clamp(base[c] + noise(random), 0, 255));
        }
    std::string jpeg;
    stbi_write_jpg_to_func([](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
                           &jpeg, w, h, 3, rgb.data(), 85);
    return jpeg;
}

// A program directory with the build's fonts, the default photo and a
// visitor photo (the argument --photo=FILE; default: synthetic_photo()).
struct Rig {
    std::ostringstream log;
    IniConfig config = IniConfig::parse("[Badge]\nname = Brenwick Labs\n");
    Loggers logs{log};
    FontCache fonts;
    AppContext app{config, logs};
    boost::json::object record;
    Rig() {
        config.set(IniConfig::kDefaultSection, "path", KRL_BENCH_PROGRAM_DIR "/");
        config.set(IniConfig::kDefaultSection, "photo",
                   base64_encode(read_all(KRL_BENCH_SOURCE_DIR "/www/images/default_photo.png")));
        record = boost::json::parse(R"({"firstName": "Ada", "lastName": "Lovelace", "cardholderIdNumber": "V-1042",
            "fromDateValid": "2023-03-05T14:07:00+02:00", "toDateValid": "2023-03-06T09:30:00Z",
            "cards": [{"cardCode": "992F902B"}],
            "cardholderPersonalDetail": {"email": "ada@example.com", "company": "Analytical Engines"},
            "securityGroup": {"name": "Visitors - Ground Floor"}})").as_object();
        record["photo"] = base64_encode(photo_path().empty() ? synthetic_photo() : read_all(photo_path()));
    }
    static std::string& photo_path() {
        static std::string path;
        return path;
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void full_png(benchmark::State& state) {
    Rig& r = rig();
    FontCache* fonts = state.range(0) ? &r.fonts : nullptr;
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string png = Badge(r.record, r.app, fonts).makePNG();
        size = png.size() / 4 * 3;
        benchmark::DoNotOptimize(png);
    }
    state.counters["png_bytes"] = static_cast<double>(size);
}
BENCHMARK(full_png)->ArgName("font_cache")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void pdf_card(benchmark::State& state) {
    Rig& r = rig();
    FontCache* fonts = state.range(0) ? &r.fonts : nullptr;
    for (auto _ : state) benchmark::DoNotOptimize(Badge(r.record, r.app, fonts)._getB64PDF());
}
BENCHMARK(pdf_card)->ArgName("font_cache")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void build_only(benchmark::State& state) {
    Rig& r = rig();
    const Badge badge(r.record, r.app, &r.fonts);
    for (auto _ : state) benchmark::DoNotOptimize(badge._build());
}
BENCHMARK(build_only)->Unit(benchmark::kMillisecond)->UseRealTime();

void png_encode_only(benchmark::State& state) {
    Rig& r = rig();
    const badge::Surface image = Badge(r.record, r.app, &r.fonts)._build();
    for (auto _ : state) benchmark::DoNotOptimize(encode_png(image.get()));
}
BENCHMARK(png_encode_only)->Unit(benchmark::kMillisecond)->UseRealTime();

// The photo as a badge takes it: base64, decoded for its 196-pixel square
// (a JPEG at a reduced size) and scaled into it.
void photo_only(benchmark::State& state) {
    Rig& r = rig();
    const std::string photo(r.record.at("photo").as_string());
    const badge::Surface square(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 196, 196));
    for (auto _ : state) {
        const badge::Surface decoded = decode_photo(photo, 196);
        draw_scaled(decoded.get(), square.get(), 0, 0, 196, 196);
    }
}
BENCHMARK(photo_only)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// --samples=DIR: writes badge-full.png (the record with the default photo)
// and badge-placeholder.png into DIR instead of measuring (docs/ keeps them).
int write_samples(const std::string& dir) {
    Rig& r = rig();
    boost::json::object record = r.record;
    record["photo"] = "";
    for (const auto& [name, value] : {std::pair<std::string, boost::json::value>{"badge-full.png", record},
                                      {"badge-placeholder.png", nullptr}}) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out << base64_decode(Badge(value, r.app, &r.fonts).makePNG());
        if (!out) return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    // The server's start-up keeps large buffers in the heap (src/main.cpp); so does this.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--photo=", 0) == 0) Rig::photo_path() = arg.substr(8);
        if (arg.rfind("--samples=", 0) == 0) return write_samples(arg.substr(10));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
