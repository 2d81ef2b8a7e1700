#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/client.hpp"
#include "client/client_key.hpp"

namespace bench {

/// What an ordinary client sends at most: the server's default receive_limit_1.
constexpr double default_receive_limit_bytes_per_second = 60;

/// A blocking client of the client library that has done Login, Register
/// and Hello (encrypting from then on) and sent its Join with `name`; its
/// UDP port is announced as `udp_port`. With `pace_bytes_per_second` above 0
/// it waits before each frame as an ordinary client does within the
/// server's receive limit. Throws std::runtime_error when a step fails.
std::unique_ptr<ombrelin::client::Client> joined_player(const std::shared_ptr<const ombrelin::client::ClientKey>& key,
                                                        const std::string& host, std::uint16_t port,
                                                        const std::string& name, double pace_bytes_per_second = 0,
                                                        std::uint16_t udp_port = 0);

/// Takes whatever has arrived without waiting (a bounded number of frames).
void drain(ombrelin::client::Client& player);

/// `size` letters and digits from `seed` that no compressor shrinks much.
std::string noise_text(std::size_t size, unsigned seed);

}  // namespace bench
