/*
 * Exercises the simulated audio hardware through the calls a capture makes: create a tap, create
 * an aggregate device, attach an IO procedure on a serial queue, start it and push cycles. The
 * fixture's helper goes through that order once and hands back the device and procedure IDs that
 * later calls need. Cycles pass from the push through the queue to the callback, which records
 * them in the test's vector, so a test drains the runtime before looking at it. Other tests cover
 * the property tables, injected failures and the counts of live objects.
 */
#include "platform/audio/audio_hw_sim.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/runtime/virtual_time.h"

namespace pindrel::platform::audio_hw {
namespace {

class SimulatedAudioHardwareTest : public ::testing::Test {
 protected:
  VirtualRuntime runtime;
  SimulatedAudioHardware hw;
  // Declared last so that it is destroyed first, before the hardware and the runtime that made it.
  std::unique_ptr<SerialQueue> queue = runtime.makeQueue("io");

  // Builds a tap, an aggregate reading it and a running IO procedure; returns the procedure.
  IOProcID runDevice(ObjectID& aggregate, std::vector<IOCycle>& seen) {
    const auto tap = hw.createProcessTap(TapDescription{.uuid = "t"});
    EXPECT_TRUE(tap.ok());
    const auto device = hw.createAggregateDevice(AggregateDescription{.name = "Agg", .uid = "a"});
    EXPECT_TRUE(device.ok());
    aggregate = device.value;
    const auto proc = hw.createIOProc(aggregate, *queue, [&seen](const IOCycle& c) {
      // Keeps the counts and the time but not the sample pointer, so nothing recorded refers to
      // the cycle's samples after the callback returns. The vector is held by reference and must
      // outlive any queued cycle.
      seen.push_back(IOCycle{nullptr, c.channels, c.frames, c.sampleTime});
    });
    EXPECT_TRUE(proc.ok());
    EXPECT_EQ(hw.startDevice(aggregate, proc.value), kOK);
    return proc.value;
  }
};

TEST_F(SimulatedAudioHardwareTest, ReadsAnswerFromTheTablesAndFailWhereTold) {
  hw.addProcess({.id = 10, .pid = 100, .bundleID = "us.zoom.xos", .runningInput = true,
                 .runningOutput = false});
  hw.addProcess({.id = 11});
  hw.addDevice({.id = 20, .name = "Mic", .uid = "mic", .inputStreams = 1});
  hw.failRead(Property::processPID, 77, ObjectID{10});

  EXPECT_EQ(hw.readObjects(kSystemObject, Property::processObjectList).value,
            (std::vector<ObjectID>{10, 11}));
  // Two object IDs of four bytes each.
  EXPECT_EQ(hw.dataSize(kSystemObject, Property::processObjectList, Scope::global).value, 8u);
  EXPECT_EQ(hw.readUInt32(10, Property::processPID).status, 77);
  // Process 11 was added without a pid, so the property is unknown rather than zero; the failure
  // set above is bound to object 10 and does not reach it.
  EXPECT_EQ(hw.readUInt32(11, Property::processPID).status, kUnknownProperty);
  EXPECT_EQ(hw.readUInt32(10, Property::processIsRunningInput).value, 1u);
  EXPECT_EQ(hw.readString(10, Property::processBundleID).value, "us.zoom.xos");
  EXPECT_EQ(hw.dataSize(20, Property::deviceStreams, Scope::input).value, 4u);
  EXPECT_EQ(hw.dataSize(20, Property::deviceStreams, Scope::output).value, 0u);
  EXPECT_EQ(hw.readString(99, Property::name).status, kBadObject);
  EXPECT_EQ(hw.readUInt32(kSystemObject, Property::defaultInputDevice).value, kNoObject);

  hw.failRead(Property::devices, 5);
  EXPECT_EQ(hw.dataSize(kSystemObject, Property::devices, Scope::global).status, 5);
  EXPECT_EQ(hw.readObjects(kSystemObject, Property::devices).status, 5);
}

TEST_F(SimulatedAudioHardwareTest, CountsWhatLivesAndListsAggregatesAsDevices) {
  std::vector<IOCycle> seen;
  ObjectID aggregate = 0;
  const IOProcID proc = runDevice(aggregate, seen);
  EXPECT_EQ(hw.liveTaps(), 1);
  EXPECT_EQ(hw.liveAggregates(), 1);
  EXPECT_EQ(hw.liveIOProcs(), 1);
  EXPECT_EQ(hw.runningDevices(), 1);
  EXPECT_EQ(hw.readObjects(kSystemObject, Property::devices).value,
            (std::vector<ObjectID>{aggregate}));
  EXPECT_EQ(hw.readString(aggregate, Property::name).value, "Agg");
  EXPECT_EQ(hw.readUInt32(aggregate, Property::deviceTransportType).value, kTransportAggregate);

  EXPECT_EQ(hw.stopDevice(aggregate, proc), kOK);
  EXPECT_EQ(hw.destroyAggregateDevice(aggregate), kOK);
  EXPECT_EQ(hw.liveAggregates(), 0);
  // Destroying the device takes its procedure with it, which is why destroying the procedure
  // afterwards reports a bad object.
  EXPECT_EQ(hw.liveIOProcs(), 0);
  EXPECT_EQ(hw.destroyIOProc(aggregate, proc), kBadObject);
  EXPECT_EQ(hw.tapDescriptions().size(), 1u);
}

TEST_F(SimulatedAudioHardwareTest, StepsFailWithTheGivenStatusAndLeaveNothing) {
  hw.failStep(SimulatedAudioHardware::Step::createAggregateDevice, -50);
  EXPECT_EQ(hw.createAggregateDevice({}).status, -50);
  EXPECT_EQ(hw.liveAggregates(), 0);
  EXPECT_EQ(hw.aggregateDescriptions().size(), 1u);  // kept even when the step failed
  hw.clearFailures();
  hw.giveNoIOProcID(true);
  const auto device = hw.createAggregateDevice({});
  const auto proc = hw.createIOProc(device.value, *queue, [](const IOCycle&) {});
  EXPECT_TRUE(proc.ok());
  // The call reports success yet yields ID 0 and leaves no live procedure, so the status alone
  // does not tell a caller that it has one.
  EXPECT_EQ(proc.value, 0u);
  EXPECT_EQ(hw.liveIOProcs(), 0);
  EXPECT_EQ(hw.stepLog(), (std::vector<std::string>{"createAggregateDevice",
                                                    "createAggregateDevice",
                                                    "createIOProc " + std::to_string(device.value)}));
}

TEST_F(SimulatedAudioHardwareTest, CyclesReachRunningProceduresOnTheirQueueWithDeviceTime) {
  std::vector<IOCycle> seen;
  ObjectID aggregate = 0;
  const IOProcID proc = runDevice(aggregate, seen);
  hw.pushCycle(std::vector<float>(960, 0.5f), 2);
  hw.pushCycle(std::vector<float>(480, 0.5f), 2);
  runtime.runUntilIdle();
  ASSERT_EQ(seen.size(), 2u);
  // 960 samples in 2 channels make 480 frames, so the second cycle starts at sample time 480.
  EXPECT_EQ(seen[0].frames, 480u);
  EXPECT_EQ(seen[1].sampleTime, 480u);

  // A cycle queued but not yet run when the device stops never arrives: hold the queue meanwhile.
  std::promise<void> gate;
  queue->async([opened = gate.get_future().share()] { opened.wait(); });
  hw.pushCycle(std::vector<float>(960, 0.5f), 2);
  EXPECT_EQ(hw.stopDevice(aggregate, proc), kOK);
  // The gate opens only after the stop, and before the drain, which could not finish behind a
  // blocked task.
  gate.set_value();
  runtime.runUntilIdle();
  EXPECT_EQ(seen.size(), 2u);
  hw.pushCycle(std::vector<float>(960, 0.5f), 2);
  runtime.runUntilIdle();
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace pindrel::platform::audio_hw
