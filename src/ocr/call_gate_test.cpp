#include "ocr/call_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvanta::ocr {
namespace {

// Waits (without bound on time: a hang is the failure) until the gate has `n` waiting calls.
void waitForWaitingCalls(callGate& gate, size_t n) {
  while (gate.WaitingCalls() != n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(CallGateTest, InferencesOfOneCallRunSideBySide) {
  callGate gate;
  const int call = 0;
  gate.Enter(&call);
  gate.Enter(&call);  // does not wait for the first
  gate.Leave();
  gate.Leave();
  const int other = 0;
  gate.Enter(&other);  // the gate is free again
  gate.Leave();
  EXPECT_EQ(gate.WaitingCalls(), 0u);
}

TEST(CallGateTest, TurnsPassInTheOrderAskedOnceTheRunningInferencesEnd) {
  callGate gate;
  const int a = 0;
  const int b = 0;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    order.push_back(what);
  };

  gate.Enter(&a);
  std::thread second([&] {
    callGateEntry entry(gate, &b);
    note("b");
  });
  waitForWaitingCalls(gate, 1);
  // Another call waits: a further inference of the call whose turn it is waits behind it.
  std::thread third([&] {
    callGateEntry entry(gate, &a);
    note("a again");
  });
  waitForWaitingCalls(gate, 2);
  note("a ends");
  gate.Leave();
  second.join();
  third.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a ends", "b", "a again"}));
  EXPECT_EQ(gate.WaitingCalls(), 0u);
}

}  // namespace
}  // namespace quorvanta::ocr
