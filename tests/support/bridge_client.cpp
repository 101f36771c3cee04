#include "support/bridge_client.h"

#include <httplib.h>

#include <atomic>
#include <cctype>

namespace qv::test {

std::string HttpReply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

HttpReply bridge_client_reply(const httplib::Result& r) {
    HttpReply out;
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    for (const auto& [k, v] : r->headers) out.headers[k] = v;
    return out;
}

// Like the page's encodeURIComponent.
std::string bridge_client_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

httplib::Headers bridge_client_headers(const std::map<std::string, std::string>& extra) {
    httplib::Headers h;
    for (const auto& [k, v] : extra) h.emplace(k, v);
    return h;
}

}  // namespace

struct BridgeClient::Impl {
    explicit Impl(std::uint16_t port) : client("127.0.0.1", port) {
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
    }
    httplib::Client client;
};

BridgeClient::BridgeClient(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
BridgeClient::~BridgeClient() = default;

HttpReply BridgeClient::call(const std::string& command, const std::string& args_json, const std::string& token,
                             const std::map<std::string, std::string>& extra) {
    auto headers = bridge_client_headers(extra);
    if (!token.empty()) headers.emplace("X-Qel-Token", token);
    return bridge_client_reply(
        impl_->client.Post(("/ipc/" + bridge_client_encode(command)).c_str(), headers, args_json,
                           "application/json"));
}

HttpReply BridgeClient::get(const std::string& path, const std::map<std::string, std::string>& extra) {
    return bridge_client_reply(impl_->client.Get(path.c_str(), bridge_client_headers(extra)));
}

struct EventReader::Impl {
    httplib::Client client;
    mutable std::mutex m;
    std::string text;
    std::atomic<int> status{0};
    std::atomic<bool> stop{false};
    std::thread reader;

    Impl(std::uint16_t port, const std::string& token) : client("127.0.0.1", port) {
        client.set_read_timeout(60, 0);
        reader = std::thread([this, token] {
            auto r = client.Get(
                ("/events?token=" + token).c_str(),
                [this](const httplib::Response& res) {
                    status = res.status;
                    return !stop;
                },
                [this](const char* data, std::size_t n) {
                    std::lock_guard lock(m);
                    text.append(data, n);
                    return !stop;
                });
            if (r && status == 0) status = r->status;
        });
    }
    ~Impl() {
        stop = true;
        client.stop();
        reader.join();
    }
};

EventReader::EventReader(std::uint16_t port, const std::string& token)
    : impl_(std::make_unique<Impl>(port, token)) {}
EventReader::~EventReader() = default;

std::string EventReader::text() const {
    std::lock_guard lock(impl_->m);
    return impl_->text;
}

int EventReader::status() const { return impl_->status; }

std::string token_of(const std::string& address) {
    auto at = address.find("#token=");
    return at == std::string::npos ? std::string() : address.substr(at + 7);
}

}  // namespace qv::test
