// A name server of the tests on one IPv4 address, port 53 (UDP): it answers A questions for the
// names it was given with their address, any other question about such a name with no record,
// and every other name with "no such name"; it keeps every name it was asked, lower-cased, in
// order. The system's resolver reaches it when it stands on the address resolv.conf names,
// inside a network namespace of the test's own.
//
//   test::NameServer dns("10.255.255.53", {{"collect.outside.example", "203.0.113.20"}});
//   ... EXPECT_EQ(dns.asked(), std::vector<std::string>{"collect.outside.example"});
//
// Layout of a question (RFC 1035): a 12-byte header (id, flags, four counts, big-endian), then
// the name as length-prefixed labels ending in a zero byte, then the type and the class (two
// bytes each). The answer repeats header and question and adds at most one A record whose name
// points back at the question (0xC00C).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class NameServer {
public:
    NameServer(std::string address, std::map<std::string, std::string> names) : names_(std::move(names)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        ok_ = fd_ >= 0 && ::inet_pton(AF_INET, address.c_str(), &at.sin_addr) == 1 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~NameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    bool listening() const { return ok_; }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const auto n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 12) continue;
            std::string name;
            std::size_t at = 12;
            while (at < static_cast<std::size_t>(n) && q[at] != 0) {
                const std::size_t len = q[at];
                if (at + 1 + len > static_cast<std::size_t>(n)) break;
                if (!name.empty()) name += '.';
                for (std::size_t k = 0; k < len; ++k)
                    name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + 1 + k])));
                at += 1 + len;
            }
            if (at + 5 > static_cast<std::size_t>(n)) continue;
            const std::size_t question_end = at + 5;   // the zero byte, type and class
            const unsigned type = (q[at + 1] << 8) | q[at + 2];
            {
                std::lock_guard lock(mutex_);
                asked_.push_back(name);
            }
            std::vector<unsigned char> a(q, q + question_end);
            auto known = names_.find(name);
            a[2] = 0x81;   // a response to a recursive question
            a[3] = known == names_.end() ? 0x83 : 0x80;   // no such name, or no error
            a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
            in_addr address{};
            if (known != names_.end() && type == 1 && ::inet_pton(AF_INET, known->second.c_str(), &address) == 1) {
                a[7] = 1;
                const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
                a.insert(a.end(), record, record + sizeof record);
                const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
                a.insert(a.end(), bytes, bytes + 4);
            }
            ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
    }

    std::map<std::string, std::string> names_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> asked_;
    std::thread thread_;
};

}  // namespace qv::test
