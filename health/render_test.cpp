// The renderings of one reading, as exact text: the metrics file, the console lines and the
// service status.
#include "health/render.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace duskvale {
namespace {

using namespace std::chrono_literals;

// Channel 0x40 busy, 0x41 never used, 0x42 a little traffic; the chip had a rough time.
healthFigures sampleFigures() {
  // The braces below fill channelFigures by position, so the order matters: channel, datagrams in,
  // refused, dropped at the limit, incomplete, stale, to chip, to host, without client, p50, p99,
  // and the round trip's count and sum. A field added to the middle of the struct would shift the
  // values after it.
  healthFigures f;
  // Nearly every counter differs from its neighbours, so two swapped fields show up in the
  // expected texts. To chip (1200) and to host (1199) are one apart for the same reason.
  f.channels[0] = {0x40, 1234, 2, 7, 3, 1, 1200, 1199, 1, 3633us, 7200us, 1199, 4200000us};
  // Without quantiles the metrics must print NaN and the console must say there was no round trip,
  // while sum and count still print 0.
  f.channels[1] = {0x41, 0, 0, 0, 0, 0, 0, 0, 0, std::nullopt, std::nullopt, 0, 0us};
  // 260us is below a millisecond: 0.00026 in the metrics, and rounded to 0.3 ms on the console.
  // The sum of 61250us becomes 0.06125 seconds.
  f.channels[2] = {0x42, 5, 0, 0, 0, 4, 5, 5, 0, 260us, 12000us, 5, 61250us};
  // Recoveries, resets, write errors and packets dropped while the port was lost, in that order.
  // The unasked answers are not given here, and the metrics text expects 0 for them.
  f.chip = {1, 2, 3, 4};
  return f;
}

// The whole text is compared at once, so the order of the families, the HELP wording and the
// number format are all pinned: a change to any of them in the renderer needs the same change
// here. A counter family lists its three channels in turn, while the summary groups its two
// quantiles, sum and count by channel. Seconds are printed without trailing zeros, so 7200us is
// 0.0072 and 4200000us is 4.2.
TEST(renderTest, PrometheusTextHasEveryFamilyWithHelpTypeAndLabels) {
  EXPECT_EQ(prometheusText(sampleFigures()),
            "# HELP duskvale_datagrams_in_total Datagrams received on the channel's UDP port, "
            "refused ones included.\n"
            "# TYPE duskvale_datagrams_in_total counter\n"
            "duskvale_datagrams_in_total{channel=\"0x40\"} 1234\n"
            "duskvale_datagrams_in_total{channel=\"0x41\"} 0\n"
            "duskvale_datagrams_in_total{channel=\"0x42\"} 5\n"
            "# HELP duskvale_refused_senders_total Datagrams dropped because their sender is "
            "not on the allow list.\n"
            "# TYPE duskvale_refused_senders_total counter\n"
            "duskvale_refused_senders_total{channel=\"0x40\"} 2\n"
            "duskvale_refused_senders_total{channel=\"0x41\"} 0\n"
            "duskvale_refused_senders_total{channel=\"0x42\"} 0\n"
            "# HELP duskvale_datagrams_dropped_at_limit_total Datagrams the kernel dropped "
            "because the channel socket's receive buffer was full.\n"
            "# TYPE duskvale_datagrams_dropped_at_limit_total counter\n"
            "duskvale_datagrams_dropped_at_limit_total{channel=\"0x40\"} 7\n"
            "duskvale_datagrams_dropped_at_limit_total{channel=\"0x41\"} 0\n"
            "duskvale_datagrams_dropped_at_limit_total{channel=\"0x42\"} 0\n"
            "# HELP duskvale_incomplete_packets_dropped_total Packets a host split over "
            "datagrams, dropped unfinished: the sender's next datagram began with a whole "
            "packet, or other senders' partial packets took the room.\n"
            "# TYPE duskvale_incomplete_packets_dropped_total counter\n"
            "duskvale_incomplete_packets_dropped_total{channel=\"0x40\"} 3\n"
            "duskvale_incomplete_packets_dropped_total{channel=\"0x41\"} 0\n"
            "duskvale_incomplete_packets_dropped_total{channel=\"0x42\"} 0\n"
            "# HELP duskvale_stale_packets_dropped_total Packets a host split over datagrams, "
            "dropped because the rest did not come within 200 ms.\n"
            "# TYPE duskvale_stale_packets_dropped_total counter\n"
            "duskvale_stale_packets_dropped_total{channel=\"0x40\"} 1\n"
            "duskvale_stale_packets_dropped_total{channel=\"0x41\"} 0\n"
            "duskvale_stale_packets_dropped_total{channel=\"0x42\"} 4\n"
            "# HELP duskvale_packets_to_chip_total Data packets from the channel's host handed "
            "to the serial link.\n"
            "# TYPE duskvale_packets_to_chip_total counter\n"
            "duskvale_packets_to_chip_total{channel=\"0x40\"} 1200\n"
            "duskvale_packets_to_chip_total{channel=\"0x41\"} 0\n"
            "duskvale_packets_to_chip_total{channel=\"0x42\"} 5\n"
            "# HELP duskvale_answers_to_host_total Packets sent to the channel's host: the "
            "chip's and the daemon's own.\n"
            "# TYPE duskvale_answers_to_host_total counter\n"
            "duskvale_answers_to_host_total{channel=\"0x40\"} 1199\n"
            "duskvale_answers_to_host_total{channel=\"0x41\"} 0\n"
            "duskvale_answers_to_host_total{channel=\"0x42\"} 5\n"
            "# HELP duskvale_answers_without_client_total Packets for the channel's host "
            "dropped because no host had sent the channel a datagram.\n"
            "# TYPE duskvale_answers_without_client_total counter\n"
            "duskvale_answers_without_client_total{channel=\"0x40\"} 1\n"
            "duskvale_answers_without_client_total{channel=\"0x41\"} 0\n"
            "duskvale_answers_without_client_total{channel=\"0x42\"} 0\n"
            "# HELP duskvale_round_trip_seconds From a data packet written to the chip to the "
            "chip's answer on the same channel; quantiles over the last minute.\n"
            "# TYPE duskvale_round_trip_seconds summary\n"
            "duskvale_round_trip_seconds{channel=\"0x40\",quantile=\"0.5\"} 0.003633\n"
            "duskvale_round_trip_seconds{channel=\"0x40\",quantile=\"0.99\"} 0.0072\n"
            "duskvale_round_trip_seconds_sum{channel=\"0x40\"} 4.2\n"
            "duskvale_round_trip_seconds_count{channel=\"0x40\"} 1199\n"
            "duskvale_round_trip_seconds{channel=\"0x41\",quantile=\"0.5\"} NaN\n"
            "duskvale_round_trip_seconds{channel=\"0x41\",quantile=\"0.99\"} NaN\n"
            "duskvale_round_trip_seconds_sum{channel=\"0x41\"} 0\n"
            "duskvale_round_trip_seconds_count{channel=\"0x41\"} 0\n"
            "duskvale_round_trip_seconds{channel=\"0x42\",quantile=\"0.5\"} 0.00026\n"
            "duskvale_round_trip_seconds{channel=\"0x42\",quantile=\"0.99\"} 0.012\n"
            "duskvale_round_trip_seconds_sum{channel=\"0x42\"} 0.06125\n"
            "duskvale_round_trip_seconds_count{channel=\"0x42\"} 5\n"
            "# HELP duskvale_chip_recoveries_total Recoveries of a chip that had stopped "
            "answering.\n"
            "# TYPE duskvale_chip_recoveries_total counter\n"
            "duskvale_chip_recoveries_total 1\n"
            "# HELP duskvale_chip_resets_total Resets of the chip.\n"
            "# TYPE duskvale_chip_resets_total counter\n"
            "duskvale_chip_resets_total 2\n"
            "# HELP duskvale_chip_write_errors_total Packets whose write to the serial port "
            "failed.\n"
            "# TYPE duskvale_chip_write_errors_total counter\n"
            "duskvale_chip_write_errors_total 3\n"
            "# HELP duskvale_chip_packets_dropped_while_lost_total Hosts' own packets not "
            "written because the serial port was lost.\n"
            "# TYPE duskvale_chip_packets_dropped_while_lost_total counter\n"
            "duskvale_chip_packets_dropped_while_lost_total 4\n"
            "# HELP duskvale_chip_unasked_answers_total Control replies from the chip that "
            "answered nothing owed, routed by the last confirmed channel.\n"
            "# TYPE duskvale_chip_unasked_answers_total counter\n"
            "duskvale_chip_unasked_answers_total 0\n");
}

// The text with gauges must begin with exactly the text without them, so the second half of the
// test can compare the gauges alone.
TEST(renderTest, GaugesFollowTheCountersOnePerChipAndChannel) {
  const healthFigures f = sampleFigures();
  serviceGauges g;
  g.chipAnswering = true;
  // The middle channel differs from the outer two, so a gauge that ignored its channel or repeated
  // one value would fail.
  g.portServed = {true, false, true};
  const std::string text = prometheusText(f, g);
  const std::string counters = prometheusText(f);
  // ASSERT rather than EXPECT: if the text were shorter than the counters, the substr below would
  // throw instead of reporting a mismatch.
  ASSERT_EQ(text.substr(0, counters.size()), counters);
  EXPECT_EQ(text.substr(counters.size()),
            "# HELP duskvale_chip_answering 1 while the chip answers, 0 while it starts, does not "
            "answer, is being recovered or its serial port is lost.\n"
            "# TYPE duskvale_chip_answering gauge\n"
            "duskvale_chip_answering 1\n"
            "# HELP duskvale_port_served 1 while the channel's UDP port is served, 0 when it "
            "could not be listened on.\n"
            "# TYPE duskvale_port_served gauge\n"
            "duskvale_port_served{channel=\"0x40\"} 1\n"
            "duskvale_port_served{channel=\"0x41\"} 0\n"
            "duskvale_port_served{channel=\"0x42\"} 1\n");
  // A default serviceGauges has the chip not answering, and the sample must then be present with
  // 0, not missing.
  EXPECT_NE(prometheusText(f, serviceGauges{}).find("duskvale_chip_answering 0\n"),
            std::string::npos);
}

// Two daemons' files collected side by side must give distinct series: every sample line carries
// the daemon's labels first, and nothing else of the text changes.
TEST(renderTest, DaemonLabelsLeadEverySampleAndLeaveTheRestAlone) {
  const healthFigures f = sampleFigures();
  serviceGauges g;
  g.chipAnswering = true;
  const std::string plain = prometheusText(f, g);
  // Only daemon and device are set. The ports stay 0, the version empty and the start time unset,
  // which adds no port label and no extra sample, so both texts have the same number of lines and
  // can be walked in step.
  const std::string labelled = prometheusText(f, g, {"B", "/dev/ttyUSB1"});
  const std::string common = "daemon=\"B\",device=\"/dev/ttyUSB1\"";
  std::istringstream plainLines(plain), labelledLines(labelled);
  std::string p, l;
  size_t samples = 0;
  while (std::getline(plainLines, p)) {
    // Stops the test when the labelled text ends early; the check after the loop covers the
    // opposite case, a labelled text with lines left over.
    ASSERT_TRUE(std::getline(labelledLines, l));
    // HELP and TYPE lines describe a family, not a sample, so they must be the same in both texts.
    if (p.starts_with("#")) {
      EXPECT_EQ(l, p);
      continue;
    }
    ++samples;
    // A sample with labels of its own already has a brace, and the daemon's labels go in front of
    // them. The chip's samples have none and need a new pair of braces between name and value.
    const size_t brace = p.find('{');
    // Two examples: "duskvale_chip_resets_total 2" becomes the name, the common labels in braces,
    // then " 2"; for "duskvale_datagrams_in_total{channel="0x41"} 0" the common labels and a comma
    // are inserted right after the opening brace.
    const std::string expected =
        brace == std::string::npos
            ? p.substr(0, p.find(' ')) + "{" + common + "}" + p.substr(p.find(' '))
            : p.substr(0, brace + 1) + common + "," + p.substr(brace + 1);
    EXPECT_EQ(l, expected);
  }
  EXPECT_FALSE(std::getline(labelledLines, l)) << "extra line: " << l;
  // 45 samples: eight counters and the four summary lines for each of three channels, five chip
  // counters, the chip gauge and three port gauges. The count also keeps the loop from passing on
  // a text without samples. A new counter family changes this sum.
  EXPECT_EQ(samples, 8u * 3 + 4u * 3 + 5 + 1 + 3);
  EXPECT_NE(labelled.find("duskvale_chip_answering{" + common + "} 1\n"), std::string::npos);
  // Labels that are all empty must give the very text of the overload without labels, with no
  // empty braces.
  EXPECT_EQ(prometheusText(f, g, {}), plain);
}

// Each channel's samples name its port after its channel; the build and the start are samples of
// their own, each with the daemon's labels.
TEST(renderTest, PortsVersionAndStartTimeAreNamed) {
  metricsLabels labels{"A", "/dev/ttyUSB0"};
  labels.ports = {2460, 2461, 2462};
  labels.version = "0.1.0";
  // A quarter of a second is exact in binary, so the expected .250 does not depend on rounding.
  // The time must come out in plain decimals with three places, not in exponent form.
  labels.startTimeSeconds = 1797573267.25;
  const std::string text = prometheusText(sampleFigures(), serviceGauges{}, labels);
  const std::string common = "daemon=\"A\",device=\"/dev/ttyUSB0\"";
  // Samples of several kinds are picked out: a counter, a gauge, a quantile and the two single
  // samples. They fix the label order as daemon, device, channel, port and then quantile. The port
  // gauge reads 0 because the gauges passed in are the defaults.
  for (const char* line :
       {"duskvale_datagrams_in_total{daemon=\"A\",device=\"/dev/ttyUSB0\",channel=\"0x41\","
        "port=\"2461\"} 0",
        "duskvale_port_served{daemon=\"A\",device=\"/dev/ttyUSB0\",channel=\"0x42\",port="
        "\"2462\"} 0",
        "duskvale_round_trip_seconds{daemon=\"A\",device=\"/dev/ttyUSB0\",channel=\"0x40\","
        "port=\"2460\",quantile=\"0.5\"} 0.003633",
        "# TYPE duskvale_build_info gauge",
        "duskvale_build_info{daemon=\"A\",device=\"/dev/ttyUSB0\",version=\"0.1.0\"} 1",
        "# TYPE duskvale_start_time_seconds gauge",
        "duskvale_start_time_seconds{daemon=\"A\",device=\"/dev/ttyUSB0\"} 1797573267.250"}) {
    // The newlines on both sides make this a match of a whole line. The text opens with a HELP
    // line, so a sample or TYPE line has a newline before it.
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // Without them, neither label nor sample.
  const std::string plain = prometheusText(sampleFigures(), serviceGauges{}, {"A", ""});
  // The equals sign matters: "port" alone also occurs in the name duskvale_port_served and in HELP
  // texts.
  EXPECT_EQ(plain.find("port="), std::string::npos);
  // Searching for the bare name also rules out a HELP or TYPE line left behind without its sample.
  EXPECT_EQ(plain.find("duskvale_build_info"), std::string::npos);
  EXPECT_EQ(plain.find("duskvale_start_time_seconds"), std::string::npos);
}

// The write-error sample is used because it has no label of its own: its braces hold just the
// daemon's labels, so a stray comma after a left-out field would show.
TEST(renderTest, LabelValuesAreEscapedAndEmptyOnesLeftOut) {
  // In the third case the quote becomes backslash and quote, the backslash is doubled, and the
  // newline becomes a backslash and the letter n. An unescaped newline would cut the sample in
  // two.
  const struct {
    metricsLabels labels;
    const char* line;  // the chip's write-error sample
  } cases[] = {
      {{"A", ""}, "duskvale_chip_write_errors_total{daemon=\"A\"} 3"},
      {{"", "/dev/ttyACM0"}, "duskvale_chip_write_errors_total{device=\"/dev/ttyACM0\"} 3"},
      {{"a\"b", "c\\d\ne"},
       "duskvale_chip_write_errors_total{daemon=\"a\\\"b\",device=\"c\\\\d\\ne\"} 3"},
  };
  for (const auto& c : cases) {
    const std::string text = prometheusText(sampleFigures(), serviceGauges{}, c.labels);
    EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << c.line;
  }
}

// Times are microseconds shown as milliseconds with one decimal: 3633us gives 3.6 ms and 12000us
// gives 12.0 ms.
TEST(renderTest, ConsoleLinesPerChannelAndForTheChip) {
  const healthFigures f = sampleFigures();
  EXPECT_EQ(consoleText(f.channels[0]),
            "Channel 0x40: 1234 datagrams in, 2 refused, 7 dropped at the socket's limit, "
            "3 incomplete, 1 stale, 1200 to chip, 1199 to host, 1 without client, round trip p50 3.6 ms p99 7.2 ms");
  EXPECT_EQ(consoleText(f.channels[1]),
            "Channel 0x41: 0 datagrams in, 0 refused, 0 dropped at the socket's limit, "
            "0 incomplete, 0 stale, 0 to chip, 0 to host, 0 without client, no round trip in the last minute");
  EXPECT_EQ(consoleText(f.channels[2]),
            "Channel 0x42: 5 datagrams in, 0 refused, 0 dropped at the socket's limit, "
            "0 incomplete, 4 stale, 5 to chip, 5 to host, 0 without client, round trip p50 0.3 ms p99 12.0 ms");
  // The wording does not change for a count of one, and the unasked answers appear in the metrics
  // but not in this line.
  EXPECT_EQ(consoleText(f.chip),
            "Chip: 1 recoveries, 2 resets, 3 write errors, 4 dropped while the port was lost");
}

TEST(renderTest, StatusIsOneLineWithTheChipStateFirst) {
  const healthFigures f = sampleFigures();
  // "Out" is the packets sent to the host (1199), not those sent to the chip (1200). Channel 0x41
  // has no p99, so its part ends after the count.
  EXPECT_EQ(statusText(f, "Chip ready"),
            "Chip ready; 0x40: 1234 in, 1199 out, p99 7.2 ms; 0x41: 0 in, 0 out; "
            "0x42: 5 in, 5 out, p99 12.0 ms");
  // Whatever the caller passes, the notification keeps one line.
  EXPECT_EQ(statusText(f, "Chip lost\nSTATUS=x\t"),
            "Chip lost STATUS=x ; 0x40: 1234 in, 1199 out, p99 7.2 ms; 0x41: 0 in, 0 out; "
            "0x42: 5 in, 5 out, p99 12.0 ms");
}

// Hex digits are lower case and padded to two, so 0 gives "0x00".
TEST(renderTest, ChannelText) {
  EXPECT_EQ(channelText(0x40), "0x40");
  EXPECT_EQ(channelText(0x4A), "0x4a");
  EXPECT_EQ(channelText(0x00), "0x00");
}

}  // namespace
}  // namespace duskvale
