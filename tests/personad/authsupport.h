// Shared by the authentication tests: a sandbox root, the daemon state the
// methods share, a request as the worker hands it to a method, and a run of
// one method to its end while the test moves the clock.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "personad/fwpersonad_auth.h"
#include "personad/fwpersonad_card.h"
#include "runtime/sys/vkclock.h"
#include "support/testroot.h"

inline vku32 ipv4(const char* dotted) {
  vku32 a = 0;
  inet_pton(AF_INET, dotted, &a);
  return a;
}

// What one method left behind.
struct AuthRun {
  int result = -100;
  fwpersonad_req_sess req{};
  fwpersonad_resp_v2 resp{};
  card_resp_auth card{};
  proxy_auth_com rec{};
  FwpEvento ev;
  bool secureid = false;
  bool skey = false;
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the test moves the clock: real time passing changes no age.
    vk_clock_virtual_pauses(true);
    env.auths = &hosts;
    env.mutex_random = &mutex_random;
    env.challenges = &challenges;
    env.stop_fd = stop_fd;
  }
  void TearDown() override {
    vk_clock_reset();
    close(stop_fd);
  }

  // The daemon stops (the stop descriptor turns readable), or runs again.
  void set_stopping(bool on) {
    vku64 n = 1;
    [[maybe_unused]] const ssize_t r = on ? write(stop_fd, &n, sizeof n) : read(stop_fd, &n, sizeof n);
  }

  // A decrypted session request from `src`, as the worker hands it on.
  static fwpersonad_req_sess request(const char* nome, const char* senha, vku8 tipo, const char* src = "10.0.0.7") {
    fwpersonad_req_sess r{};
    r.src_addr.sin_family = AF_INET;
    r.src_addr.sin_addr.s_addr = ipv4(src);
    std::strncpy(r.sess.nome, nome, sizeof r.sess.nome - 1);
    std::memcpy(r.sess.senha, senha, strnlen(senha, sizeof r.sess.senha - 1));
    r.sess.tipo_auth = tipo;
    for (int i = 0; i < 16; ++i) r.sess.chave[i] = static_cast<vku8>(0xA0 + i);
    return r;
  }

  AuthRun run(const fwpersonad_req_sess& req, int idx_auth = 0) {
    AuthRun out;
    out.req = req;
    BLOWFISH_KEY key;
    blowfish_set_key(&key, out.req.sess.chave, sizeof out.req.sess.chave);
    out.result = recupera_auth_fnc(out.req.sess.tipo_auth)(env, &out.req, &out.resp, &out.card, &out.rec, &key,
                                                           idx_auth, &out.secureid, &out.skey, &out.ev);
    return out;
  }

  // Runs `req` on a thread of its own; once `started` holds, moves the clock
  // by `step` seconds at a time until the method ends.  The run, and how far
  // the clock moved.
  AuthRun run_moving_clock(const fwpersonad_req_sess& req, const std::function<bool()>& started, long step,
                           long* moved) {
    using namespace std::chrono_literals;
    auto f = std::async(std::launch::async, [&] { return run(req); });
    for (int i = 0; i < 2500 && !started(); ++i) std::this_thread::sleep_for(2ms);
    // Let the client reach its wait before the clock moves.
    std::this_thread::sleep_for(50ms);
    *moved = 0;
    while (f.wait_for(500ms) != std::future_status::ready && *moved < 100 * step) {
      vk_clock_advance(step);
      *moved += step;
    }
    return f.get();
  }

  TestRoot root;
  fwpersonad_auth_hosts hosts;
  std::mutex mutex_random;
  fwpersonad_challenges challenges;
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fwpersonad_auth_env env;
};
