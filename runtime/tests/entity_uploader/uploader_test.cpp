/*
 * Tests EntityUploader, which queues entities from producers, posts them in batches through a
 * poster and keeps what the backend may still accept for a later retry; it also fetches and
 * uploads packet captures one at a time. The fixture wires every port to a fake sharing one
 * io_context, manual monotonic and wall clocks, and a fixed UUID source. Tests move the clocks
 * forward and call drain to let pending work run. make() builds an uploader without starting its
 * posting loop, while run() also starts it and records it so TearDown can stop it before the last
 * drain.
 */
#include "runtime/src/entity_uploader/uploader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "runtime/src/entity_uploader/issue_tracker.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/tests/entity_uploader/fakes.hpp"
#include "testing/peak_growth.hpp"

namespace tarnwick::entity_uploader {
namespace {

using namespace std::chrono_literals;
using testing::drain;

class UploaderTest : public ::testing::Test {
 protected:
  // Ports take copies of the shared pointers and of the UUID function, so a test must set held or
  // new_uuid before calling make; changes to a fake's own fields are seen at any time.
  std::shared_ptr<EntityUploader> make(UploaderSettings settings = {}) {
    UploaderPorts ports;
    ports.poster = poster;
    ports.error_display = display;
    ports.pcap_source = source;
    // A HeldPcapUploader, once set, is passed as the PcapUploader port in place of pcap.
    ports.pcap_uploader = held ? std::shared_ptr<PcapUploader>(held) : pcap;
    ports.monotonic = &monotonic;
    ports.wall = &wall;
    ports.new_uuid = new_uuid;
    return std::make_shared<EntityUploader>(io.get_executor(), std::move(ports), settings);
  }
  // Stopping every started uploader first lets its loop end, so drain can return and no coroutine
  // is left waiting on io.
  void TearDown() override {
    for (auto& u : started) u->stop();
    drain(io);
  }
  std::shared_ptr<EntityUploader> run(UploaderSettings settings = {}) {
    auto u = make(settings);
    // run() starts the loop before the uploader is recorded; tests that queue entities first call
    // make, send, then run and record it themselves.
    u->run();
    started.push_back(u);
    return u;
  }

  asio::io_context io;
  utils::ManualMonotonicClock monotonic;
  // The wall clock starts at 1714568645 seconds since the epoch; the capture windows expected
  // below are counted from that value.
  utils::ManualWallClock wall{std::chrono::system_clock::time_point{std::chrono::seconds{1714568645}}};
  std::shared_ptr<testing::ScriptedPoster> poster = std::make_shared<testing::ScriptedPoster>();
  std::shared_ptr<testing::RecordingErrorDisplay> display = std::make_shared<testing::RecordingErrorDisplay>();
  std::shared_ptr<testing::FakePcapSource> source = std::make_shared<testing::FakePcapSource>();
  std::shared_ptr<testing::RecordingPcapUploader> pcap = std::make_shared<testing::RecordingPcapUploader>();
  // Keeps each upload pending until release_one is called, so a test can hold a capture in flight.
  std::shared_ptr<testing::HeldPcapUploader> held;  // in place of `pcap` when set
  models::UuidSource new_uuid = [] { return *Uuid::parse("0f6f7a2e-1c2b-4d3e-8f40-5a6b7c8d9e0f"); };
  std::vector<std::shared_ptr<EntityUploader>> started;
};

// A fresh UUID at every call, told apart by its last digits.
models::UuidSource counting_uuids(int& n, int group) {
  // n is captured by reference, so the counter must outlive the source. Group 1 and a first call
  // give 00000000-0000-4000-8001-000000000001.
  return [&n, group] { return *Uuid::parse(fmt::format("00000000-0000-4000-8{:03}-{:012}", group, ++n)); };
}

std::int64_t seconds_of(const utils::WallClock& wall) {
  return std::chrono::duration_cast<std::chrono::seconds>(wall.now().time_since_epoch()).count();
}

// Refused entries get a reason, and the error is set only when needs_retry reports true, as for a
// batch that still has work left.
utils::api::BatchOutcome outcome_of(std::initializer_list<utils::api::EntityVerdict> verdicts) {
  utils::api::BatchOutcome out;
  for (auto v : verdicts) out.entities.push_back({v, v == utils::api::EntityVerdict::Refused ? "400 Bad Request" : ""});
  if (out.needs_retry()) out.error = TarnwickError::error_response_from_server("500 Internal Server Error ");
  return out;
}

TEST(EntityType, NamesAndSegments) {
  // Names match in any case, but a snake-case spelling, a plural, a leading space or the empty
  // string is rejected with the same message.
  for (const char* name : {"result", "Result", "RESULT"}) EXPECT_EQ(*entity_type_from_str(name), EntityType::Result);
  EXPECT_EQ(*entity_type_from_str("PathObservation"), EntityType::PathObservation);
  EXPECT_EQ(*entity_type_from_str("issue"), EntityType::Issue);
  EXPECT_EQ(*entity_type_from_str("EVENT"), EntityType::Event);
  for (const char* name : {"path_observation", "results", " result", ""}) {
    auto r = entity_type_from_str(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Could not effectively interpret the script");
  }
  EXPECT_EQ(path_segment(EntityType::Result), "test-result");
  EXPECT_EQ(path_segment(EntityType::PathObservation), "path-observation-result");
  EXPECT_EQ(log_name(EntityType::PathObservation), "PathObservation");
}

TEST_F(UploaderTest, TwelveEntitiesGoOutAsFiveFiveAndTwoEachFollowedByAClear) {
  log::Capture capture;
  auto u = make();
  // Queued before the loop starts, so the first wake finds all twelve at once.
  for (int i = 0; i < 12; ++i) u->send_entity(EntityType::Result, "{\"n\":" + std::to_string(i) + "}");
  u->run();
  started.push_back(u);
  drain(io);
  // Batches hold at most five and leave in queue order: 5, 5, then the last 2.
  ASSERT_EQ(poster->batches.size(), 3u);
  EXPECT_EQ(poster->batches[0].size(), 5u);
  EXPECT_EQ(poster->batches[1].size(), 5u);
  EXPECT_EQ(poster->batches[2], (std::vector<std::string>{"{\"n\":10}", "{\"n\":11}"}));
  EXPECT_EQ(poster->batches[0][0], "{\"n\":0}");
  EXPECT_EQ(capture.with_message("Successfully uploaded 5 test result(s), 7 remaining.").size(), 1u);
  EXPECT_EQ(capture.with_message("Successfully uploaded 5 test result(s), 2 remaining.").size(), 1u);
  EXPECT_EQ(capture.with_message("Successfully uploaded 2 test result(s), 0 remaining.").size(), 1u);
  // Each fully accepted batch clears the error display once.
  EXPECT_EQ(display->calls, (std::vector<std::string>{"clear", "clear", "clear"}));
  EXPECT_EQ(u->queue_length(), 0u);

  // An idle loop wakes for one new entity and posts one batch of one.
  u->send_entity(EntityType::Event, "{}");
  drain(io);
  ASSERT_EQ(poster->batches.size(), 4u);
  EXPECT_EQ(poster->batches[3].size(), 1u);
}

TEST_F(UploaderTest, PartlyAcceptedBatchKeepsOnlyWhatMayStillSucceedAndDropsRefusalsWithoutContent) {
  log::Capture capture;
  int call = 0;
  // The first post answers by position: entity 0 Accepted, 1 Retry, 2 Skipped, 3 Refused and 4
  // Retry; every later post accepts everything.
  poster->answer = [&](const auto& batch) {
    using V = utils::api::EntityVerdict;
    if (call++ == 0) return outcome_of({V::Accepted, V::Retry, V::Skipped, V::Refused, V::Retry});
    utils::api::BatchOutcome out;
    out.entities.assign(batch.size(), {V::Accepted, {}});
    return out;
  };
  auto u = make();
  for (int i = 0; i < 5; ++i) u->send_entity(EntityType::Result, "{\"secret-content\":" + std::to_string(i) + "}");
  u->run();
  started.push_back(u);
  drain(io);
  ASSERT_EQ(poster->batches.size(), 1u);
  // Only the two Retry entities stay queued, in their original order; the accepted, skipped and
  // refused ones are gone.
  const auto left = u->queued();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].json, "{\"secret-content\":1}");
  EXPECT_EQ(left[1].json, "{\"secret-content\":4}");
  EXPECT_EQ(capture.with_message("Results in upload queue: 2").size(), 1u);
  auto dropped = capture.with_message("Backend refused an entity for good, dropping it");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::Error);
  EXPECT_EQ(*dropped[0].field("kind"), "Result");
  // The size is the byte length of the refused JSON: {"secret-content":3} has 20 characters. Its
  // content never reaches a log message or field.
  EXPECT_EQ(*dropped[0].field("size"), "20");
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("secret-content"), std::string::npos);
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("secret-content"), std::string::npos) << e.message;
  }
  // One failed batch raises the error display once and does not clear it.
  EXPECT_EQ(display->calls, (std::vector<std::string>{"create"}));

  // Not retried at once: the retry waits for the back-off.
  monotonic.advance(999ms);
  drain(io);
  EXPECT_EQ(poster->batches.size(), 1u);
  monotonic.advance(1ms);
  drain(io);
  ASSERT_EQ(poster->batches.size(), 2u);
  EXPECT_EQ(poster->batches[1], (std::vector<std::string>{"{\"secret-content\":1}", "{\"secret-content\":4}"}));
  // The retried batch succeeds, and that clears the display.
  EXPECT_EQ(display->calls, (std::vector<std::string>{"create", "clear"}));
}

TEST_F(UploaderTest, BackOffDoublesToFiveMinutesRaisesTheErrorOncePerStreakAndResetsOnSuccess) {
  // fail turns every verdict into Retry or into Accepted, so one flag scripts a whole streak.
  bool fail = true;
  poster->answer = [&](const auto& batch) {
    utils::api::BatchOutcome out;
    out.entities.assign(batch.size(), {fail ? utils::api::EntityVerdict::Retry : utils::api::EntityVerdict::Accepted, {}});
    return out;
  };
  // Unlike the tests above, the loop is started before anything is queued.
  auto u = run();
  u->send_entity(EntityType::Issue, "{}");
  drain(io);
  // Waits before try k+1 (in seconds): 1, 2, 4, ..., 256, then the ceiling of 300.
  std::vector<long> waits;
  for (int k = 0; k < 11; ++k) {
    const auto before = poster->batches.size();
    long waited = 0;
    // Steps the clock one second at a time until the next post; the number of steps is the wait
    // before it, and the assertion ends a loop that would never post.
    while (poster->batches.size() == before) {
      monotonic.advance(1s);
      ++waited;
      drain(io);
      ASSERT_LT(waited, 1000);
    }
    waits.push_back(waited);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  // Eleven failed retries after the first failure still raise the display only once.
  EXPECT_EQ(display->calls, (std::vector<std::string>{"create"}));

  fail = false;
  // The last wait was the 300 s ceiling, so one advance of 300 s lets the succeeding post go out.
  monotonic.advance(300s);
  drain(io);
  EXPECT_EQ(display->calls, (std::vector<std::string>{"create", "clear"}));
  EXPECT_EQ(u->queue_length(), 0u);

  // A new streak starts again at one second and raises the error again.
  fail = true;
  u->send_entity(EntityType::Issue, "{}");
  drain(io);
  const auto before = poster->batches.size();
  monotonic.advance(1s);
  drain(io);
  // The success has reset the back-off, so the first retry comes after one second again.
  EXPECT_EQ(poster->batches.size(), before + 1);
  EXPECT_EQ(display->calls, (std::vector<std::string>{"create", "clear", "create"}));
}

TEST_F(UploaderTest, TheThousandAndFirstEntityDropsTheOldestWithAWarning) {
  log::Capture capture(log::Level::Warn);
  auto u = make();
  // Only the first entity is a PathObservation, so the kind in the warning shows it was the oldest
  // that was dropped. The loop is not running, so no post drains the queue.
  for (int i = 0; i < 1001; ++i) u->send_entity(i == 0 ? EntityType::PathObservation : EntityType::Result, std::to_string(i));
  EXPECT_EQ(u->queue_length(), 1000u);
  const auto q = u->queued();
  EXPECT_EQ(q.front().json, "1");
  EXPECT_EQ(q.back().json, "1000");
  auto warned = capture.with_message("Upload queue full, dropping the oldest entity");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("kind"), "PathObservation");
}

TEST_F(UploaderTest, MemoryStaysWithinTheByteBudgetWhateverProducersSend) {
  log::Capture capture(log::Level::Warn);
  UploaderSettings settings;
  settings.max_queued_bytes = 1000;
  auto u = make(settings);
  // With 100-byte entities under a 1000-byte budget, the oldest are dropped until only the newest
  // ten remain; the last is 'a' + 49 % 26, which is 'x'.
  for (int i = 0; i < 50; ++i) u->send_entity(EntityType::Result, std::string(100, static_cast<char>('a' + i % 26)));
  EXPECT_LE(u->queued_bytes(), 1000u);
  EXPECT_EQ(u->queue_length(), 10u);
  EXPECT_EQ(u->queued().back().json, std::string(100, static_cast<char>('a' + 49 % 26)));
  // One entity larger than the whole budget is refused and leaves the queue as it was.
  u->send_entity(EntityType::Event, std::string(1001, 'x'));
  // The queue keeps its ten entities and the oversize one is dropped alone.
  EXPECT_EQ(u->queue_length(), 10u);
  EXPECT_EQ(capture.with_message("Entity larger than the upload queue, dropped").size(), 1u);
}

TEST_F(UploaderTest, ProducersAppendWhileABatchIsInFlight) {
  // The poster sends more entities from inside the post: with the lock held across the post
  // this would deadlock.
  bool once = true;
  std::shared_ptr<EntityUploader> u;
  poster->answer = [&](const auto& batch) {
    if (once) {
      once = false;
      // Runs while the first batch is being posted: the new entity must be queued for a later
      // batch and not join the one in flight.
      u->send_entity(EntityType::Result, "\"late\"");
    }
    utils::api::BatchOutcome out;
    out.entities.assign(batch.size(), {utils::api::EntityVerdict::Accepted, {}});
    return out;
  };
  u = run();
  u->send_entity(EntityType::Result, "\"first\"");
  drain(io);
  // Two batches: "first" alone, then "late" alone.
  ASSERT_EQ(poster->batches.size(), 2u);
  EXPECT_EQ(poster->batches[1], (std::vector<std::string>{"\"late\""}));
}

TEST_F(UploaderTest, CaptureWindowsInterfaceAndUpload) {
  log::Capture capture;
  auto u = make();
  // Triage: from 20 s before the issue started until now (the wall clock).
  u->spawn_pcap_retrieval(std::string("5d8e1f4a-2b3c-4d5e-8f60-718293a4b5c6"), 1714568000, PcapUploadType::Triage);
  drain(io);  // taken before the on-demand request comes, which would otherwise go ahead of it
  // On demand: the 300 s ending at the requested time, whatever the time now; 64-bit seconds pass
  // unchanged.
  u->spawn_pcap_retrieval(std::nullopt, 5000000000ULL, PcapUploadType::OnDemand);
  drain(io);
  ASSERT_EQ(source->calls.size(), 2u);
  EXPECT_EQ(source->calls[0].start, 1714567980);
  EXPECT_EQ(source->calls[0].end, 1714568645);
  // "eth0" is the interface the source reports by default.
  EXPECT_EQ(source->calls[0].interface_name, "eth0");
  // 5000000000 - 300 = 4999999700, a value beyond 32 bits.
  EXPECT_EQ(source->calls[1].start, 4999999700);
  EXPECT_EQ(source->calls[1].end, 5000000000);
  ASSERT_EQ(pcap->calls.size(), 2u);
  EXPECT_EQ(pcap->calls[0].kind, PcapUploadType::Triage);
  // The issue uid arrives parsed as a Uuid, the file uid comes from new_uuid, and capture_time is
  // the requested time rather than the clock's.
  EXPECT_EQ(pcap->calls[0].issue_uid->to_string(), "5d8e1f4a-2b3c-4d5e-8f60-718293a4b5c6");
  EXPECT_EQ(pcap->calls[0].capture, "PK-archive");
  EXPECT_EQ(pcap->calls[0].file_uid, "0f6f7a2e-1c2b-4d3e-8f40-5a6b7c8d9e0f");
  EXPECT_EQ(pcap->calls[0].capture_time, 1714568000u);
  EXPECT_FALSE(pcap->calls[1].issue_uid);
  EXPECT_EQ(capture.with_message("Retrieving Triage pcap file from Wed, 01 May 2024 12:53:00 +0000 to Wed, 01 May 2024 "
                                 "13:04:05 +0000").size(),
            1u);
  // Both captures are the 10-byte "PK-archive", hence "10b" in each of the two lines.
  EXPECT_EQ(capture.with_message("Retrieved pcap file 10b").size(), 2u);
}

TEST_F(UploaderTest, CaptureRetrievalOutcomes) {
  struct Case {
    const char* name;
    TarnwickResult<std::optional<std::string>> interface_name;
    TarnwickResult<std::optional<std::string>> capture;
    std::optional<std::string> issue_uid;
    std::size_t uploads;
    const char* message;
  };
  // Each case gives the source's interface and capture results, the uid passed in, the number of
  // uploads expected and the one log message expected.
  const std::vector<Case> cases = {
      {"no interface", std::optional<std::string>(), std::optional<std::string>("x"), "abc", 0,
       "Error retrieving PCAP file."},
      {"interface call fails", std::unexpected(TarnwickError::network_interface_error("boom")),
       std::optional<std::string>("x"), "abc", 0, "Error retrieving PCAP file."},
      {"no capture", std::optional<std::string>("eth0"), std::optional<std::string>(), "abc", 0,
       "Retrieved empty PCAP file, skipping upload"},
      {"empty capture still uploads", std::optional<std::string>("eth0"), std::optional<std::string>(""), "abc", 1,
       "Retrieved pcap file 0b"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    source->interface_name = c.interface_name;
    source->capture = c.capture;
    // The cases share the fixture's fakes, so recorded uploads are reset and a fresh uploader is
    // made; none is started, since capture work runs without the posting loop.
    pcap->calls.clear();
    auto u = make();
    u->spawn_pcap_retrieval(c.issue_uid, 1714568000, PcapUploadType::Triage);
    drain(io);
    EXPECT_EQ(pcap->calls.size(), c.uploads) << c.name;
    EXPECT_EQ(capture.with_message(c.message).size(), 1u) << c.name;
    if (c.uploads) {
      EXPECT_FALSE(pcap->calls[0].issue_uid) << "a uid that is no UUID is sent as none";
    }
  }
  {
    log::Capture capture;
    source->interface_name = std::optional<std::string>();
    auto u = make();
    u->spawn_pcap_retrieval(std::nullopt, 10, PcapUploadType::OnDemand);
    drain(io);
    auto e = capture.with_message("Error retrieving PCAP file.");
    ASSERT_EQ(e.size(), 1u);
    // A missing interface logs its own text in the "error" field.
    EXPECT_EQ(*e[0].field("error"), "No default network interface found");
  }
  {
    log::Capture capture;
    source->interface_name = std::optional<std::string>("eth0");
    source->capture = std::optional<std::string>("zip");
    // The capture is fetched, but the upload itself fails; its error text lands in the same log
    // field.
    pcap->result = std::unexpected(TarnwickError::global_state_not_initialized());
    auto u = make();
    u->spawn_pcap_retrieval(std::nullopt, 10, PcapUploadType::OnDemand);
    drain(io);
    auto e = capture.with_message("Error with uploading PCAP file");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(*e[0].field("error"), "Tried to use global state before it was initialized");
  }
}

TEST_F(UploaderTest, CapturesAreFetchedOneAtATimeAndAtMostSixteenWait) {
  log::Capture capture(log::Level::Warn);
  // 8 MiB per capture, so the peak-memory bound at the end shows whether a third capture was ever
  // alive at once.
  constexpr std::size_t kCapture = 8 * 1024 * 1024;
  source->capture = std::optional<std::string>(std::string(kCapture, 'c'));
  held = std::make_shared<testing::HeldPcapUploader>(io.get_executor());
  int files = 0;
  int issues = 0;
  // File uids come from group 1 and issue uids from group 2, so the two never collide.
  new_uuid = counting_uuids(files, 1);
  auto u = make();
  IssueTracker tracker(*u, wall, counting_uuids(issues, 2));
  DeviceConfig config;
  config.global.pcap_configuration.pcap_enabled = true;
  config.global.pcap_configuration.pcap_mode = "full";  // a re-report asks for its capture again
  models::EntityCommonData common;
  common.service = "svc";
  const auto report = [&](int i) {
    // Every issue carries the same start_time, so every window starts at the same second.
    models::JsonValue issue{{"code", "C" + std::to_string(i)},
                            {"json_extra", models::JsonValue::object()},
                            {"start_time", "2024-05-01 13:04:05.123456"}};
    EXPECT_TRUE(tracker.track_issue(config, {{"network_key", "n"}}, common, issue));
    return issue["issue_uid"].get<std::string>();
  };
  std::size_t held_at_a_retrieval = 0;
  // Records the most uploads pending at any moment the source was asked for a capture.
  source->on_call = [&] { held_at_a_retrieval = std::max(held_at_a_retrieval, held->held); };

  std::vector<std::string> uids;
  std::vector<std::int64_t> queued_at;
  tarnwick::testing::PeakGrowth growth;
  // One issue a second: the first capture is fetched and its upload held, sixteen requests wait,
  // and issues 17 to 99, 83 in all, are dropped with one warning each.
  for (int i = 0; i < 100; ++i) {
    queued_at.push_back(seconds_of(wall));
    uids.push_back(report(i));
    drain(io);
    wall.advance(1s);
  }
  // Re-reports of the issue in hand and of one waiting: the same requests, not queued again.
  report(0);
  report(5);
  drain(io);
  // Only the first request has been fetched; the held upload blocks the rest.
  EXPECT_EQ(source->calls.size(), 1u) << "one retrieval, then its upload, which the backend holds";
  EXPECT_EQ(held->held, 1u);
  EXPECT_EQ(u->waiting_captures(), 16u);
  // Exactly the 83 drop warnings: the two re-reports log nothing.
  EXPECT_EQ(capture.events().size(), 83u);
  for (int i = 17; i < 100; ++i) {
    EXPECT_EQ(capture.with_message("Packet capture queue full, dropping the capture of issue " + uids[i]).size(), 1u) << i;
  }

  // The backend answers, one upload after the other, a minute apart.
  for (int guard = 0; held->held > 0 && guard < 100; ++guard) {
    wall.advance(60s);
    held->release_one();
    drain(io);
  }
  const std::size_t peak_mib = growth.mib();
  // The first capture and the sixteen that waited: 17 fetches and 17 uploads.
  ASSERT_EQ(source->calls.size(), 17u);
  ASSERT_EQ(held->calls.size(), 17u);
  std::set<std::string> file_uids;
  for (std::size_t k = 0; k < 17; ++k) {
    // In the order asked for, each window ending when its request was queued, not when it was fetched.
    EXPECT_EQ(source->calls[k].start, 1714568645 - 20) << k;
    // The wall clock has moved 60 s per release since then, so a window ending at fetch time would
    // fail here.
    EXPECT_EQ(source->calls[k].end, queued_at[k]) << k;
    EXPECT_EQ(held->calls[k].issue_uid->to_string(), uids[k]) << k;
    EXPECT_EQ(held->calls[k].capture_size, kCapture) << k;
    file_uids.insert(held->calls[k].file_uid);
  }
  EXPECT_EQ(file_uids.size(), 17u) << "each capture its own file uid";
  // most_held of 1 and held_at_a_retrieval of 0 together show that uploads never overlap and no
  // capture is fetched during an upload.
  EXPECT_EQ(held->most_held, 1u);
  EXPECT_EQ(held_at_a_retrieval, 0u) << "no capture is fetched while another is held";
  EXPECT_EQ(u->waiting_captures(), 0u);
  // The source's own capture, and the one the uploader holds: never a third.
  EXPECT_LT(peak_mib, 3 * kCapture / (1024 * 1024)) << "MiB";
}

TEST_F(UploaderTest, AnOnDemandCaptureGoesAheadOfTheIssuesAndIsDoneWhenUploaded) {
  log::Capture capture(log::Level::Warn);
  held = std::make_shared<testing::HeldPcapUploader>(io.get_executor());
  auto u = make();
  std::vector<std::string> uids;
  // The first request is fetched and held, and the next sixteen fill the waiting queue.
  for (int i = 0; i < 17; ++i) {
    uids.push_back(fmt::format("5d8e1f4a-2b3c-4d5e-8f60-{:012}", i));
    u->spawn_pcap_retrieval(uids.back(), 1714568000, PcapUploadType::Triage);
    drain(io);
  }
  ASSERT_EQ(u->waiting_captures(), 16u);
  int done = 0;
  constexpr std::uint64_t kMoment = 1714569000;
  // Arrives with the queue full; the newest issue request, uids[16], is dropped to make room.
  u->spawn_pcap_retrieval(std::nullopt, kMoment, PcapUploadType::OnDemand, CaptureDone([&] { ++done; }));
  // Asked for again while it waits: the same request, done when the first is.
  u->spawn_pcap_retrieval(std::nullopt, kMoment, PcapUploadType::OnDemand, CaptureDone([&] { ++done; }));
  drain(io);
  // Never dropped for the issues' requests: the newest of them makes room.
  EXPECT_EQ(u->waiting_captures(), 16u);
  EXPECT_EQ(capture.with_message("Packet capture queue full, dropping the capture of issue " + uids[16]).size(), 1u);

  held->release_one();  // the issue's upload in hand ends
  drain(io);
  ASSERT_EQ(source->calls.size(), 2u);
  // The on-demand capture is fetched next, covering the 300 s ending at kMoment.
  EXPECT_EQ(source->calls[1].start, static_cast<std::int64_t>(kMoment) - 300);
  EXPECT_EQ(source->calls[1].end, static_cast<std::int64_t>(kMoment));
  ASSERT_EQ(held->calls.size(), 2u);
  EXPECT_EQ(held->calls[1].kind, PcapUploadType::OnDemand);
  EXPECT_EQ(done, 0) << "its mark is held while its upload is";
  held->release_one();
  drain(io);
  // Both callbacks of the merged request run when its single upload ends.
  EXPECT_EQ(done, 2);

  // Then the issues' requests, in the order they were asked for.
  while (held->held > 0) {
    held->release_one();
    drain(io);
  }
  ASSERT_EQ(held->calls.size(), 17u);
  // held->calls[0] was uids[0] and held->calls[1] the on-demand capture; uids[16] was dropped, so
  // calls 2 to 16 carry uids 1 to 15.
  for (std::size_t k = 2; k < 17; ++k) EXPECT_EQ(held->calls[k].issue_uid->to_string(), uids[k - 1]) << k;

  // A request that ends without an upload, or is dropped, is done too.
  source->capture = std::optional<std::string>();
  u->spawn_pcap_retrieval(std::nullopt, kMoment + 1, PcapUploadType::OnDemand, CaptureDone([&] { ++done; }));
  drain(io);
  // No capture means no upload, yet the callback still runs.
  EXPECT_EQ(done, 3);
  UploaderSettings none;
  // With room for no waiting capture, every request is refused.
  none.max_waiting_captures = 0;
  auto full = make(none);
  full->spawn_pcap_retrieval(std::nullopt, kMoment + 2, PcapUploadType::OnDemand, CaptureDone([&] { ++done; }));
  // The request is dropped at once: done counts it before any drain.
  EXPECT_EQ(done, 4);
  EXPECT_EQ(capture.with_message("Packet capture queue full of on-demand requests, dropping the one for time 1714569002")
                .size(),
            1u);
}

}  // namespace
}  // namespace tarnwick::entity_uploader
