// The recording operations against stand-ins: the command lines they build,
// what they make of cdrecord's output for the client and the writer's
// record, how they fail, and the real-time priority of mkisofs.
#include "burn/recorder.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/process.h"
#include "burn_fixture.h"

namespace {

using Args = std::vector<std::string>;

// Runs the recorder against small shell scripts put in place of the real tools, then checks what
// the scripts were given and what the recorder made of their output. A test changes the shared
// settings, options, source or medium, points a tool path at a script and calls one recorder
// operation. The script's arguments come back through a file, while relayed lines, hints and
// snapshots of the writer's record collect in the sink. Tests with several runs call fresh()
// between them, so that one run's leftovers are not read as the next one's result. The blanking
// estimate is checked by plain calls, the scheduling code on real child processes.
class Recording : public BurnFixture {
  public:
    void SetUp() override {
        BurnFixture::SetUp();
        settings["cdrecordPath"] = argsTool("cdrecord", "", 0);
    }
    // A cdrecord that keeps its arguments, prints output and exits.
    std::string argsTool(const std::string &name, const std::string &output, int status) {
        // The output goes to a file that the script prints with cat, so quotes, carriage returns
        // and percent signs in it reach the recorder unchanged instead of being read by the shell.
        std::string data = write("tools/" + name + ".out", output);
        // A for loop without a list walks the script's own arguments, and one printf per argument
        // keeps a path with spaces on one line. The single > empties the file at each start, so
        // lastArgs() sees the latest run and not a mixture.
        return tool(name, "for a; do printf '%s\\n' \"$a\"; done > '" + argsFile() + "'\ncat '" +
                              data + "'\nexit " + std::to_string(status) + "\n");
    }
    std::string argsFile() const { return tmp / "args"; }
    Args lastArgs() const { return fileLines(argsFile()); }
    void fresh() { freshRun(argsFile()); }
};

TEST_F(Recording, WriteCommandLines) {
    std::string image = imageFile();
    // The three files are empty, so the difference between the audio and data rows below cannot
    // come from their contents.
    write("audio1.wav", "");
    write("audio2.wav", "");
    write("data.bin", "");
    struct Case {
        const char *name;
        std::function<void(Recording &)> set;
        Args expected;
    };
    // Order matters in the expected lists, as the vectors are compared element by element.
    // Configured words come right after the device, ahead of the switches derived from the
    // options, and the input comes last.
    std::vector<Case> cases = {
        {"image file", [](Recording &) {}, {"dev=0,0,0", "speed=4", "-v", "-data", image}},
        {"configured words, overburn, burn-proof, no laser, grace time, multi, speed",
         [](Recording &t) {
             t.settings["gracetime"] = "2";
             // The two spaces between the words must not produce an empty argument: the expected
             // list has the two words next to each other.
             t.settings["cdrecordArgs"] = "-eject  driveropts=singlesession";
             t.settings["burnProof"] = "on";
             t.settings["laser"] = "off";
             t.options.overburn = true;
             t.options.closeCD = false;
             t.options.speed = 12;
         },
         {"dev=0,0,0", "-eject", "driveropts=singlesession", "-dao", "-overburn",
          "driveropts=burnproof", "-dummy", "gracetime=2", "-multi", "speed=12", "-v", "-data",
          image}},
        {"laser off by option",
         [](Recording &t) { t.options.laserOff = true; },
         {"dev=0,0,0", "-dummy", "speed=4", "-v", "-data", image}},
        {"a small image on the fly is padded",
         [](Recording &t) {
             // 300 sectors are below the 512 the recorder fills up to, so padsize is 512 - 300 =
             // 212, while tsize keeps the real 300. The input is "-", standard input, in place of
             // a file name.
             t.settings["imageOnTheFly"] = "true";
             t.medium.imageSectors = 300;
         },
         {"dev=0,0,0", "speed=4", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
        {"a large one is not",
         [](Recording &t) {
             // The boundary itself: 512 - 512 leaves nothing to pad, and then the padsize argument
             // is left out rather than sent as 0s.
             t.settings["imageOnTheFly"] = "true";
             t.medium.imageSectors = 512;
         },
         {"dev=0,0,0", "speed=4", "-v", "tsize=512s", "-waiti", "-data", "-"}},
        {"audio tracks",
         [](Recording &t) {
             // Audio tracks get -pad, and the dao option turns into -dao. The data row below sets
             // the same option and expects no -dao, so the option counts for audio alone in this
             // pair.
             t.source.tracks = {t.tmp / "audio1.wav", t.tmp / "audio2.wav"};
             t.options.dao = true;
         },
         {"dev=0,0,0", "speed=4", "-v", "-pad", "-dao", tmp / "audio1.wav", tmp / "audio2.wav"}},
        {"data tracks",
         [](Recording &t) {
             t.source.tracks = {t.tmp / "data.bin"};
             t.options.dao = true;
         },
         {"dev=0,0,0", "speed=4", "-v", "-data", tmp / "data.bin"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // A row adds these settings without removing them, so they are dropped before the next
        // row. Otherwise the -eject and -dummy of the second row would turn up in the later
        // command lines.
        settings.erase("gracetime");
        settings.erase("cdrecordArgs");
        settings.erase("burnProof");
        settings.erase("laser");
        settings["imageOnTheFly"] = "false";
        // The default source is the session directory. With imageOnTheFly false, the command line
        // then names the image file instead of this path. The track rows replace the list in their
        // set function, which therefore has to run after this line.
        source.tracks = {tmp / "session"};
        c.set(*this);
        recorder().run_cdrecord2(options, source);
        EXPECT_EQ(lastArgs(), c.expected);
    }
}

TEST_F(Recording, BlankCopyAndTrayCommandLines) {
    settings["gracetime"] = "2";
    // Overburn and an open disc are asked for on purpose: blanking must ignore both, and a copy
    // turns the open disc into -multi but passes no -overburn.
    options.overburn = true;
    options.closeCD = false;
    recorder().run_cdrecordBlank(options, "fast");
    EXPECT_EQ(lastArgs(), (Args{"dev=0,0,0", "blank=fast", "gracetime=2", "speed=4", "-v"}));
    recorder().run_cdrecordCopy(options, 0);
    EXPECT_EQ(lastArgs(), (Args{"dev=0,0,0", "gracetime=2", "-multi", "speed=4", "-v", "-isosize",
                                tmp / "dev/scd1"}));
    recorder().eject();
    EXPECT_EQ(lastArgs(), (Args{"dev=0,0,0", "-eject"}));
    recorder().load();
    EXPECT_EQ(lastArgs(), (Args{"dev=0,0,0", "-load"}));
    // A free function with the configuration and a reader's index, not a recorder method: the
    // device is the reader's 0,1,0 and not the writer's 0,0,0.
    ejectReaderTray(config(), 0);
    EXPECT_EQ(lastArgs(), (Args{"dev=0,1,0", "-eject"}));
}

TEST_F(Recording, GraceTimeOnlyWhenChanged) {
    int value = 0;
    // The value is filled in even when the answer is false: without a setting the caller gets 9
    // and is told that no gracetime argument is needed.
    EXPECT_FALSE(gracetimeChanged(config(), value));
    EXPECT_EQ(value, 9);
    fresh();
    settings["gracetime"] = "2";
    EXPECT_TRUE(gracetimeChanged(config(), value));
    EXPECT_EQ(value, 2);
}

// Progress lines start with a carriage return, as a terminal would overwrite them. The newline
// before the first of them and its carriage return enclose an empty line, which counts when the
// relayed lines are indexed below.
const char kWrite[] =
    "Current Secsize: 2048\n"
    "Track 01: data    10 MB        \n"
    "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 354729\n"
    "Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.\n"
    "Last chance to quit, starting real write in    0 seconds. Operation starts.\n"
    "\rTrack 01:    0 of   10 MB written."
    "\rTrack 01:    3 of   10 MB written (fifo  97%) [buf  99%]   4.0x."
    "\rTrack 01:   10 of   10 MB written (fifo 100%) [buf  99%]   4.0x.\n"
    "Track 01: Total bytes read/written: 10485760/10485760 (5120 sectors).\n"
    "Fixating...\n"
    "Fixating time:   12.345s\n";

TEST_F(Recording, WriteReportsToTheClientAndTheWritersRecord) {
    settings["cdrecordPath"] = argsTool("cdrecord", kWrite, 0);
    // Starting from reserved shows that the run itself moves the record to writing. It does so
    // before the first hint goes out, since the capacity line is already expected under kWriting.
    writer.state = WriterStatus::kReserved;
    time_t before = time(nullptr);
    recorder().run_cdrecord2(options, source);

    EXPECT_GE(recorder().writerStartTime, before);
    // Capacity is in KBytes: 359849 blocks of 2048 bytes are 719698. The third number is the
    // remaining room less 11250 blocks for the session's own cost: (354729 - 11250) * 2 = 686958.
    EXPECT_EQ(sink.texts("HINT"),
              (Args{"capacity 719698 719698 686958", "Track 01: 0 of 10", "Track 01: 3 of 10",
                    "Track 01: 10 of 10", "fixating", "CD was closed"}));
    // Every line of cdrecord is relayed, as the runner splits them.
    Args relayed = sink.texts("CDRECORD");
    // Eleven lines of text and the empty one after "Last chance" make twelve, which puts the 3 of
    // 10 progress line at index 7.
    EXPECT_EQ(relayed.size(), 12u);
    EXPECT_EQ(relayed[7], "Track 01:    3 of   10 MB written (fifo  97%) [buf  99%]   4.0x.");
    // The record while the lines went out: writing, the progress, the fifo,
    // then fixating.
    struct Expect {
        const char *hint;
        int state, percent, fifo;
    } expected[] = {
        {"capacity 719698 719698 686958", WriterStatus::kWriting, 0, 100},
        {"Track 01: 0 of 10", WriterStatus::kWriting, 0, 100},
        {"Track 01: 3 of 10", WriterStatus::kWriting, 30, 97},
        {"Track 01: 10 of 10", WriterStatus::kWriting, 100, 100},
        {"fixating", WriterStatus::kFixating, 0, 100},
    };
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.hint);
        // Each sent line carries a copy of the writer's record taken as it went out, so states
        // that were later overwritten can still be checked. The first line with the text is used.
        auto it = std::find_if(sink.lines.begin(), sink.lines.end(),
                               [&](const SentLine &l) { return l.text == e.hint; });
        // This has to be an ASSERT: going on with the end iterator would dereference nothing.
        ASSERT_NE(it, sink.lines.end());
        EXPECT_EQ(it->state, e.state);
        EXPECT_EQ(it->percentDone, e.percent);
        EXPECT_EQ(it->fifo, e.fifo);
    }
}

TEST_F(Recording, FurtherSessionCapacityAndAnOpenDisc) {
    settings["cdrecordPath"] =
        argsTool("cdrecord",
                 "Blocks total: 359849 Blocks current: 300000 Blocks remaining: 6000\n"
                 "Starting to write CD/DVD at speed 16.0 in real TAO mode for multi session.\n",
                 0);
    // With the disc left open, neither "fixating" nor "CD was closed" may appear: the whole hint
    // list is compared, not just its first entry.
    options.closeCD = false;
    recorder().run_cdrecord2(options, source);
    // Less room than a further session costs: none left after it.
    EXPECT_EQ(sink.texts("HINT"), Args{"capacity 719698 600000 0"});

    fresh();
    settings["cdrecordPath"] =
        argsTool("cdrecord",
                 "Current Secsize: 512\n"
                 "Blocks total: 1000 Blocks current: 900 Blocks remaining: 8750\n",
                 0);
    // Blocks of 512 bytes halve the counts: 1000 and 900 become 500 and 450. With part of the disc
    // used, the session cost is 6750 blocks instead of 11250, so (8750 - 6750) / 2 = 1000. The
    // 6000 blocks of the run above are less than that cost and give 0.
    recorder().run_cdrecord2(options, source);
    EXPECT_EQ(sink.texts("HINT"), Args{"capacity 500 450 1000"});
}

TEST_F(Recording, FailuresCarryTheirCause) {
    // The cause is the most telling text in the output: the words in parentheses of the sense
    // code, or a known message. Without either it is "unknown cdrecord error", whatever the exit
    // status. Sense data alone is no failure, as the last row exits with 0 and expects an empty
    // message.
    struct Case {
        const char *name;
        std::string output;
        int status;
        std::string cause;
    } cases[] = {
        {"a failed command",
         "CDB:  2A 00 00 00 10 00 00 00 1F 00\nSense Key: 0x3 Medium Error, Segment 0\n"
         "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0\n"
         "wodim: A write error occured.\n",
         255, "write error"},
        {"data that may not fit", "wodim: Data may not fit on current disk.\n", 255, "may not fit"},
        {"nothing to go by", "wodim: No disk / Wrong disk!\n", 255, "unknown cdrecord error"},
        {"killed", "", 137, "unknown cdrecord error"},
        {"re-load", "Re-load disk and hit <CR>\n", 255, "Hardware error. Try again!"},
        {"high speed medium", "wodim: Trying to use high speed medium on low speed writer.\n", 255,
         "Trying to use high speed medium on low speed writer."},
        {"sense data but success",
         "CDB:  00 00 00 00 00 00\nSense Code: 0x04 Qual 0x01 (becoming ready)\n", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        settings["cdrecordPath"] = argsTool("cdrecord", c.output, c.status);
        // Writing, copying and blanking run the same script in turn and must report the same
        // cause, so a change to how one of them reads failures has to hold for the other two.
        EXPECT_EQ(testutil::thrownMessage([&] { recorder().run_cdrecord2(options, source); }),
                  c.cause);
        EXPECT_EQ(testutil::thrownMessage([&] { recorder().run_cdrecordCopy(options, 0); }),
                  c.cause);
        EXPECT_EQ(testutil::thrownMessage([&] { recorder().run_cdrecordBlank(options, "all"); }),
                  c.cause);
    }
}

TEST_F(Recording, AStopInTheMiddleKillsCdrecord) {
    std::string pidFile = tmp / "cdrecord.pid";
    // The script notes its process id and then becomes the sleep through exec, which keeps that
    // id. Killing the id therefore ends the sleep itself, where a sleep started as a child could
    // outlive its shell.
    settings["cdrecordPath"] =
        tool("cdrecord",
             "echo $$ > '" + pidFile + "'\necho 'Re-load disk and hit <CR>'\nexec sleep 60\n");
    time_t started = time(nullptr);
    EXPECT_EQ(testutil::thrownMessage([&] { recorder().run_cdrecord2(options, source); }),
              "Hardware error. Try again!");
    // Well before the stand-in's minute is over, however loaded the machine.
    EXPECT_LT(time(nullptr) - started, 30);
    // Signal 0 sends nothing and just asks whether the process exists. An ended child that was not
    // yet waited for would still exist, so -1 means that cdrecord was killed and also reaped.
    EXPECT_EQ(kill(std::stoi(testutil::readFile(pidFile)), 0), -1);
}

TEST(BlankEstimate, FromSpeedAndSize) {
    // The estimate is elapsed time over expected time, in percent, held at 99 until cdrecord is
    // done: 41 of 82 seconds are 50, while 82 and 90 both give 99. Divisions are whole-number, so
    // 69 * 12 / 10 is 82 and not 82.8. The disc's size changes nothing for "fast" but sets the
    // time for "all" and "session".
    struct Case {
        const char *mode;
        int writeSpeed;
        int blocksTotal;
        long elapsed;
        double percent;
    } cases[] = {
        // (240 / 4 + 9) * 12 / 10 = 82 seconds expected.
        {"fast", 4, 0, 0, 0.0},
        {"fast", 4, 360000, 41, 50.0},
        {"fast", 4, 0, 81, 8100.0 / 82},
        {"fast", 4, 0, 82, 99.0},
        {"fast", 4, 0, 90, 99.0},
        // (360000 / 75 / 4 + 9) * 12 / 10 = 1450.
        {"all", 4, 360000, 145, 10.0},
        {"session", 4, 360000, 725, 50.0},
        // Unknown size: 4800 * 12 / 10 = 5760.
        {"all", 4, 0, 576, 10.0},
        // An unknown speed counts as single speed: (240 + 9) * 12 / 10 = 298.
        {"fast", 0, 0, 149, 50.0},
        {"fast", -3, 0, 149, 50.0},
    };
    for (const Case &c : cases) {
        MediumState m;
        m.writeSpeed = c.writeSpeed;
        m.blocksTotal = c.blocksTotal;
        EXPECT_DOUBLE_EQ(blankEstimate(c.mode, m, c.elapsed), c.percent)
            << c.mode << " " << c.writeSpeed << " " << c.blocksTotal << " " << c.elapsed;
    }
}

TEST_F(Recording, BlankingSendsEstimatesWhileCdrecordIsSilent) {
    settings["cdrecordPath"] = tool(
        "cdrecord",
        "echo 'Starting to write CD/DVD at speed   4.0 in real BLANK mode for single session.'\n"
        "echo 'Blanking PMA, TOC, pregap'\nsleep 3\necho 'Blanking time:    3.000s'\n");
    // A leftover value from earlier work, so that the 100 expected at the end must have been set
    // by this run.
    writer.percentDone = 55;
    recorder().run_cdrecordBlank(options, "fast");
    Args hints = sink.texts("HINT");
    // Three silent seconds should give about three estimates and the closing 100. Asking for three
    // hints in total leaves room for a tick lost to timing.
    ASSERT_GE(hints.size(), 3u);
    EXPECT_EQ(hints.back(), "percentDone 100.000000");
    EXPECT_EQ(writer.percentDone, 100);
    // One estimate per silent second, each from the time since the start
    // at the speed cdrecord announced: 82 seconds expected.
    double last = -1;
    // The loop stops one short of the end because the last hint is the fixed 100, not an estimate.
    // Estimates may repeat but not fall, and the upper bound allows five seconds, 5 * 100 / 82 or
    // about 6.1, for a slow machine.
    for (size_t i = 0; i + 1 < hints.size(); i++) {
        double p = -1;
        ASSERT_EQ(sscanf(hints[i].c_str(), "percentDone %lf", &p), 1) << hints[i];
        EXPECT_GE(p, last);
        EXPECT_LE(p, 5 * 100.0 / 82);
        last = p;
    }
    EXPECT_GT(last, 0);
    for (const SentLine &l : sink.lines) EXPECT_EQ(l.state, WriterStatus::kBlanking) << l.text;
    // The speed was read from cdrecord's "speed   4.0" line and stored in the medium record, where
    // the estimate finds it.
    EXPECT_EQ(medium.writeSpeed, 4);
    EXPECT_EQ(sink.texts("CDRECORD").size(), 3u);
}

// A child to give the priority to.
struct Sleeper {
    Process p{"sleep"};
    Sleeper() {
        p.addArg("30");
        p.start();
    }
    int policy() const { return sched_getscheduler(p.getPid()); }
    int priority() const {
        struct sched_param sp = {};
        sched_getparam(p.getPid(), &sp);
        return sp.sched_priority;
    }
};

bool mayUseRealtime() {
    // The attempt is made on a child of its own, so the process under test is not given the
    // priority by the probe. Whether it succeeds depends on the rights of the user running the
    // tests.
    Sleeper s;
    struct sched_param sp = {};
    sp.sched_priority = Recorder::kRealtimePriority;
    return sched_setscheduler(s.p.getPid(), SCHED_RR, &sp) == 0;
}

bool logged(const CapturedLog &log, const std::string &message) {
    for (const std::string &m : log.messages())
        if (m == message) return true;
    return false;
}

TEST_F(Recording, MkisofsGetsRealtimePriority) {
    Sleeper s;
    bool got = giveRealtimePriority(config(), s.p.getPid());
    // Where the system permits it, the child's policy and priority are read back from the kernel.
    // The literal 97 also pins the value of kRealtimePriority.
    if (mayUseRealtime()) {
        EXPECT_TRUE(got);
        EXPECT_EQ(s.policy(), SCHED_RR);
        EXPECT_EQ(s.priority(), 97);
    } else {
        // Left to the helper, which the stand-in says did it.
        EXPECT_TRUE(got);
    }
    EXPECT_FALSE(logged(log, "Cannot set scheduler to RR 97"));
}

TEST_F(Recording, TheSchedulerHelper) {
    // The helper is given the process id, the policy and the priority.
    settings["setSchedulerPath"] =
        tool("setScheduler", "echo \"$@\" > '" + std::string(tmp / "helper.args") + "'\n");
    Sleeper s;
    EXPECT_TRUE(runSchedulerHelper(config(), s.p.getPid()));
    EXPECT_EQ(testutil::readFile(tmp / "helper.args"), std::to_string(s.p.getPid()) + " RR 97\n");
    EXPECT_FALSE(logged(log, "Cannot set scheduler to RR 97"));

    // The project's helper really does it, where the system lets it.
    fresh();
    settings["setSchedulerPath"] = std::string(BST_BINARY_DIR) + "/bin/setScheduler";
    Sleeper t;
    bool done = runSchedulerHelper(config(), t.p.getPid());
    // The helper must succeed exactly where a direct attempt does, which lets the test pass with
    // and without real-time rights.
    EXPECT_EQ(done, mayUseRealtime());
    if (done) {
        EXPECT_EQ(t.policy(), SCHED_RR);
    }

    // A helper that fails, or none at all, leaves the log line.
    for (std::string helper : {tool("setScheduler", "exit 1\n"), tmp / "no/such/helper"}) {
        fresh();
        settings["setSchedulerPath"] = helper;
        // A capture made inside the loop holds this round's messages, so the second helper cannot
        // pass on the line that the first one caused.
        CapturedLog own{4};
        Sleeper u;
        EXPECT_FALSE(runSchedulerHelper(config(), u.p.getPid()));
        // The failed attempt leaves the child under the default policy.
        EXPECT_EQ(u.policy(), SCHED_OTHER);
        EXPECT_TRUE(logged(own, "Cannot set scheduler to RR 97")) << helper;
    }
}

}  // namespace
