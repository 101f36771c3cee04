// Fills the Evolution Data Server test service for the page's tests, through eds_fixture.h:
//   qv_eds_fill clear                          removes every test source
//   qv_eds_fill calendar <name> <file.ics>     a local calendar with the file's events
//   qv_eds_fill address-book <name> <file.vcf> a local address book with the file's vCards
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "support/eds_fixture.h"

namespace {

int eds_fill_failed(const std::string& message) {
    std::fprintf(stderr, "qv_eds_fill: %s\n", message.c_str());
    return 1;
}

std::vector<std::string> eds_fill_vcards(std::string_view text) {
    std::vector<std::string> cards;
    constexpr std::string_view kEnd = "END:VCARD";
    for (std::size_t at = 0;;) {
        const std::size_t begin = text.find("BEGIN:VCARD", at);
        if (begin == std::string_view::npos) break;
        const std::size_t end = text.find(kEnd, begin);
        if (end == std::string_view::npos) break;
        cards.emplace_back(text.substr(begin, end + kEnd.size() - begin));
        at = end + kEnd.size();
    }
    return cards;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (auto why = qv::test::eds_service_missing()) return eds_fill_failed(*why);
    if (args.size() == 1 && args[0] == "clear") {
        auto cleared = qv::test::clear_eds_test_sources();
        return cleared ? 0 : eds_fill_failed(cleared.error().message());
    }
    if (args.size() != 3 || (args[0] != "calendar" && args[0] != "address-book"))
        return eds_fill_failed("usage: qv_eds_fill clear | calendar <name> <file.ics> | address-book <name> <file.vcf>");
    auto text = qv::read_file(args[2]);
    if (!text) return eds_fill_failed(text.error().message());
    const qv::test::EdsStore store{.name = args[1]};
    auto made = args[0] == "calendar" ? qv::test::add_eds_calendar(store, *text)
                                      : qv::test::add_eds_address_book(store, eds_fill_vcards(*text));
    if (!made) return eds_fill_failed(made.error().message());
    std::printf("%s\n", made->c_str());
    return 0;
}
