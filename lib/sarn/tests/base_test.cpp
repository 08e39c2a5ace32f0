/*
 * gtest cases for VX731x::find_subdevs, the temperature readers and find_hwmon_dir. Each case
 * builds its own fake sysfs tree with SysfsTree, so cases share nothing. Each then checks both the
 * results and the log lines that Capture collects for the sarn::base target.
 */
#include "sarn/base.hpp"

#include "common/log.hpp"
#include "sysfs_fixture.hpp"

#include <gtest/gtest.h>

using common::log::Capture;
using common::log::Level;
using fixtures::SysfsTree;
using sarn::Error;
using sarn::VX731x;
namespace fs = std::filesystem;

namespace {

// A board whose PCI link is the given path, with all sub-device slots empty and the VX7311 AFE.
VX731x board_at(const fs::path& link) { return VX731x{sarn::PciDev{link, 0, 1, 0, 0}, {}, {}, {}, sarn::Afe::VX7311}; }

// One board with every sub-device: XADC, xiic with an LM73, the video packer.
struct FullBoard {
    // Members are initialized in declaration order, so the tree exists before the board, and the
    // board exists before its children.
    SysfsTree tree;
    fs::path board = tree.add_board("0000:01:00.0", "0x7311");
    // offset 100, raw 300 and scale 2.5 give 1.0 °C. The XADC table's expected values fit (raw +
    // offset) × scale / 1000, since (300 + 100) × 2.5 / 1000 = 1.0.
    fs::path xadc = tree.add_xadc(board, "a0000000.xadc", "100", "300", "2.5");
    // "41250" becomes 41.25 °C. The hwmon cases likewise read values in thousandths: 45000 gives
    // 45.0.
    fs::path iic = tree.add_iic(board, "a0010000.i2c", "i2c-3", "41250");
    fs::path packer = tree.add_packer(board, "a0020000.packer", {"video0", "v4l-subdev1", "v4l-subdev0", "media0"});
};

}  // namespace

TEST(FindSubdevs, FullBoard) {
    FullBoard f;
    Capture log;
    auto b = board_at(f.board);
    ASSERT_TRUE(b.find_subdevs());
    ASSERT_TRUE(b.xadc);
    EXPECT_EQ(b.xadc->path, f.board / "a0000000.xadc");
    EXPECT_EQ(b.xadc->iio_dir, f.board / "a0000000.xadc/iio:device0");
    ASSERT_TRUE(b.iic);
    EXPECT_EQ(b.iic->i2c_name(), "i2c-3");
    ASSERT_TRUE(b.iic->lm73_dir);
    EXPECT_EQ(*b.iic->lm73_dir, f.iic / "i2c-3/3-0049/hwmon/hwmon3");
    ASSERT_TRUE(b.video);
    EXPECT_EQ(b.video->video_dev(), "video0");
    std::vector<std::string> subdevs = b.video->video_subdevs;
    // The sub-device list follows directory order, so it is sorted before the comparison.
    std::sort(subdevs.begin(), subdevs.end());
    EXPECT_EQ(subdevs, (std::vector<std::string>{"v4l-subdev0", "v4l-subdev1"}));
    EXPECT_EQ(log.messages(Level::Debug, "sarn::base").front(), "Searching for subdevices");
    EXPECT_EQ(log.messages(Level::Debug, "sarn::base").back(),
              "Found video device in 'video4linux' folder: \"media0\"");

    const auto temps = b.get_temps();
    EXPECT_EQ(temps, (std::map<std::string, float>{{"LM73", 41.25f}, {"XADC", 1.0f}}));
}

TEST(FindSubdevs, NodeVariants) {
    using Text = std::function<std::string(const FullBoard&)>;
    // fixed wraps a constant message. Other cases build theirs from fixture paths, because the
    // tree root differs per run.
    auto fixed = [](std::string text) -> Text { return [text](const FullBoard&) { return text; }; };
    struct Case {
        const char* name;
        std::function<void(FullBoard&)> change;
        bool xadc, iic, lm73, video;
        Level level;
        Text message;
    } cases[] = {
        {"compatible list of two strings matches none",
         [](FullBoard& f) {
             // The explicit length of 32 keeps both embedded NULs. The expected message, 55
             // characters long, keeps the inner NUL and drops the trailing one.
             f.tree.write(f.xadc / "of_node/compatible", std::string("xlnx,axi-xadc-1.00.a\0xlnx,other\0", 32));
         },
         false, true, true, true, Level::Debug,
         fixed(std::string("Found unsupported node: xlnx,axi-xadc-1.00.a\0xlnx,other", 55))},
        {"compatible with NUL and newline",
         [](FullBoard& f) { f.tree.write(f.xadc / "of_node/compatible", std::string("xlnx,axi-xadc-1.00.a\0\n", 22)); },
         true, true, true, true, Level::Debug, fixed("Searching for subdevices")},
        {"video4linux with sub-devices only", [](FullBoard& f) { f.tree.remove(f.packer / "video4linux/video0"); },
         true, true, true, false, Level::Error, fixed("Found no video device")},
        {"packer without video4linux", [](FullBoard& f) { f.tree.remove(f.packer / "video4linux"); }, true, true, true,
         false, Level::Warn,
         [](const FullBoard& f) { return "Directory not found: \"" + (f.packer / "video4linux").native() + "\""; }},
        {"XADC without iio device", [](FullBoard& f) { f.tree.remove(f.xadc / "iio:device0"); }, false, true, true,
         true, Level::Warn, fixed("Could not find XADC iio device")},
        {"xiic without -0049 client", [](FullBoard& f) { f.tree.remove(f.iic / "i2c-3/3-0049"); }, true, true, false,
         true, Level::Debug, fixed("Did not find LM73 directory for xiic")},
        {"xiic without i2c bus", [](FullBoard& f) { f.tree.remove(f.iic / "i2c-3"); }, true, false, false, true,
         Level::Warn, fixed("Could not find 'i2c-*NUM*' folder for xiic")},
        {"LM73 without hwmon", [](FullBoard& f) { f.tree.remove(f.iic / "i2c-3/3-0049/hwmon"); }, true, true, false,
         true, Level::Warn,
         [](const FullBoard& f) {
             return "'hwmon' directory not found for device at " + (f.iic / "i2c-3/3-0049").native();
         }},
        {"node without of_node is skipped", [](FullBoard& f) { f.tree.remove(f.xadc / "of_node"); }, false, true, true,
         true, Level::Debug, fixed("Searching for subdevices")},
        {"plain file child is skipped", [](FullBoard& f) { f.tree.write(f.board / "resource0", "x"); }, true, true,
         true, true, Level::Debug, fixed("Searching for subdevices")},
    };
    // Each case changes a fresh FullBoard, so earlier changes cannot leak into later cases.
    for (const auto& c : cases) {
        FullBoard f;
        c.change(f);
        Capture log;
        auto b = board_at(f.board);
        ASSERT_TRUE(b.find_subdevs()) << c.name;
        EXPECT_EQ(b.xadc.has_value(), c.xadc) << c.name;
        EXPECT_EQ(b.iic.has_value(), c.iic) << c.name;
        // lm73 is true only when the xiic exists and holds an LM73 directory.
        EXPECT_EQ(b.iic && b.iic->lm73_dir, c.lm73) << c.name;
        EXPECT_EQ(b.video.has_value(), c.video) << c.name;
        const auto expected = c.message(f);
        const auto messages = log.messages(c.level, "sarn::base");
        // The message only has to appear among that level's messages, not first or alone.
        EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end()) << c.name << ": " << expected;
    }
}

TEST(FindSubdevs, FailuresOfTheWholeWalk) {
    {
        FullBoard f;
        f.tree.make_unreadable(f.xadc / "of_node/compatible");
        auto b = board_at(f.board);
        auto r = b.find_subdevs();
        ASSERT_FALSE(r) << "an existing compatible file that cannot be read";
        // A compatible file that exists but cannot be read fails the whole walk, and the OS code
        // is kept.
        EXPECT_EQ(r.error().io_error()->raw_os_error(), EISDIR);
    }
    {
        SysfsTree tree;
        // The board path does not exist, so the walk fails with ENOENT.
        auto b = board_at(tree.root() / "sys/bus/pci/devices/0000:09:00.0");
        EXPECT_EQ(b.find_subdevs().error().io_error()->raw_os_error(), ENOENT);
    }
    {
        SysfsTree tree;
        const auto board = tree.add_board("0000:01:00.0", "0x7311");
        auto b = board_at(board);
        ASSERT_TRUE(b.find_subdevs()) << "a board without children";
        EXPECT_FALSE(b.xadc || b.iic || b.video);
        // With no sub-devices, get_temps returns an empty map rather than an error.
        EXPECT_TRUE(b.get_temps().empty());
    }
}

TEST(FindSubdevs, LaterNodeOfAKindWinsAndAFailedOneClearsTheSlot) {
    SysfsTree tree;
    const auto board = tree.add_board("0000:01:00.0", "0x7311");
    // Only p1 has a video device. The later packer in directory order decides whether the slot
    // ends up filled, because a failing one clears it.
    tree.add_packer(board, "p1", {"video0"});
    tree.add_packer(board, "p2", {"v4l-subdev0"});
    // Directory order decides which one is later; find it out the way the walk does.
    auto b = board_at(board);
    ASSERT_TRUE(b.find_subdevs());
    std::vector<std::string> order;
    // Assumes directory_iterator sees the same order as the walk's readdir.
    for (const auto& e : fs::directory_iterator(board))
        if (e.path().filename().native().starts_with("p")) order.push_back(e.path().filename());
    EXPECT_EQ(b.video.has_value(), order.back() == "p1");

    // A second walk keeps what it does not meet again.
    b.xadc = sarn::Xadc{"/x", "/x/iio:device0"};
    ASSERT_TRUE(b.find_subdevs());
    EXPECT_TRUE(b.xadc);
}

TEST(Temperatures, HwmonAndXadcTables) {
    struct Hwmon {
        std::string text;
        std::optional<float> celsius;
    } hwmon_cases[] = {{"500\n", 0.5f}, {"45000", 45.0f},      {"-1500", -1.5f},
                       {"4.5e3", 4.5f}, {"hot", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : hwmon_cases) {
        SysfsTree tree;
        const auto dir = tree.add_hwmon(tree.root() / "dev", c.text);
        Capture log;
        auto t = sarn::read_hwmon_temp(dir);
        if (c.celsius) {
            ASSERT_TRUE(t) << c.text;
            EXPECT_FLOAT_EQ(*t, *c.celsius);
        } else {
            ASSERT_FALSE(t) << c.text;
            EXPECT_EQ(t.error().debug(), "Io(Custom { kind: Other, error: \"Failed to parse temperature\" })");
        }
        // Each read logs exactly one debug line, the file it opens.
        EXPECT_EQ(log.messages(Level::Debug, "sarn::base"),
                  std::vector<std::string>{"Attempting to read: \"" + (dir / "temp1_input").native() + "\""});
    }

    struct Xadc {
        std::string offset, raw, scale;
        std::optional<float> celsius;
        std::string failure;
    } xadc_cases[] = {
        {"100", "300", "2.5", 1.0f, ""},
        {"-2219", "2600", "123.040771484", 46.878532f, ""},
        {"x", "300", "2.5", std::nullopt, "Failed to parse offset"},
        {"100", "x", "2.5", std::nullopt, "Failed to parse value"},
        {"100", "300", "", std::nullopt, "Failed to parse scale"},
    };
    for (const auto& c : xadc_cases) {
        SysfsTree tree;
        const auto node = tree.add_xadc(tree.root() / "board", "xadc", c.offset, c.raw, c.scale);
        sarn::Xadc xadc{node, node / "iio:device0"};
        auto t = xadc.read_temp();
        if (c.celsius) {
            ASSERT_TRUE(t);
            EXPECT_FLOAT_EQ(*t, *c.celsius);
        } else {
            ASSERT_FALSE(t);
            // Each failing field gives its own parse message.
            EXPECT_EQ(t.error().io_error()->message(), c.failure);
        }
    }
}

TEST(Temperatures, ReadStopsAtTheFirstMissingFileAndGetTempsLeavesFailuresOut) {
    FullBoard f;
    auto b = board_at(f.board);
    ASSERT_TRUE(b.find_subdevs());
    // Removing the offset file makes read_temp fail with ENOENT. get_temps then leaves XADC out
    // and logs the error's debug text as a warning.
    f.tree.remove(f.xadc / "iio:device0/in_temp0_offset");
    EXPECT_EQ(b.xadc->read_temp().error().io_error()->raw_os_error(), ENOENT);
    Capture log;
    EXPECT_EQ(b.get_temps(), (std::map<std::string, float>{{"LM73", 41.25f}}));
    EXPECT_EQ(log.messages(Level::Warn, "sarn::base"),
              std::vector<std::string>{"Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"});
}

TEST(HwmonLookup, Misses) {
    SysfsTree tree;
    const auto dev = tree.mkdir(tree.root() / "dev");
    Capture log;
    // With no hwmon directory, the result is empty and the not-found warning is logged.
    EXPECT_FALSE(sarn::find_hwmon_dir(dev));
    tree.mkdir(dev / "hwmon/other");
    // A hwmon directory with no hwmon* entry also gives no result.
    EXPECT_FALSE(sarn::find_hwmon_dir(dev));
    tree.write(dev / "hwmon/hwmon7/temp1_input", "1");
    EXPECT_EQ(*sarn::find_hwmon_dir(dev), dev / "hwmon/hwmon7");
    tree.make_unreadable(dev / "hwmon");
    tree.remove(dev / "hwmon");
    tree.write(dev / "hwmon", "not a directory");
    // A plain file named hwmon also gives no result. The warnings from all four lookups are
    // checked together below.
    EXPECT_FALSE(sarn::find_hwmon_dir(dev));
    EXPECT_EQ(log.messages(Level::Warn, "sarn::base"),
              (std::vector<std::string>{
                  "'hwmon' directory not found for device at " + dev.native(),
                  "Error opening hwmon device at ReadDir(\"" + (dev / "hwmon").native() + "\")",
                  "Error opening 'hwmon' directory for for device at " + dev.native(),
              }));
}
