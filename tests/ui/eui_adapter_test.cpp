/*
 * Tests how EuiAdapter follows a stage rectangle: when the rounded size changes, it sorts the
 * stage into a shape and sets the scaler, the panel, the margins and E_api's design size. update()
 * is throttled by E_api::timeNow, records stage_rect, then calls onChange if one is set and
 * otherwise runs the built-in layout, _update_logic(). The tests size the stage by hand and move
 * timeNow themselves, so they decide when the adapter looks.
 */
#include "ui/eui_adapter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/app.h"
#include "ui_fixture.h"

namespace dlaunch::test {
namespace {

using engine::Vec2;
using engine::Vec3;

class EuiAdapterTest : public UiSceneTest {};

// EXPECT_FLOAT_EQ allows a few units in the last place, so quotients such as 78 / 1411 need not
// match bit for bit.
void expect_vec(Vec2 got, Vec2 want) {
    EXPECT_FLOAT_EQ(got.x, want.x);
    EXPECT_FLOAT_EQ(got.y, want.y);
}

TEST_F(EuiAdapterTest, SortsTheStageIntoItsShape) {
    // Type 2 is a stage with a height-to-width ratio below 1.778, type 1 one above 1.88, and type
    // 0 lies between, with 1.88 itself included. Type 0 uses the rounded stage size as the design
    // size: 721.5 and 722.5 both give 722, the even neighbour. Type 1 keeps a width of 720 and
    // takes 80 off the height, up to the cap of 1512: 1411 gives 1331, while 1600 would give 1520
    // and is capped.
    struct Row {
        const char* name;
        float w, h;
        bool ios;
        bool stretched_panel;  // panel anchored to the stage's corners instead of its centre
        int32_t type;
        float match;
        int32_t design_w, design_h;
        float panel_y;
        Vec2 xs, v;
    } rows[] = {
        // 1600 / 900 = 1.7777778f < 1.778f: wide, although it is the regular ratio rounded.
        {"exactly 9:16", 900, 1600, false, false, 2, 1, 720, 1280, 0, {180, 0}, {0.2f, 0}},
        {"tablet", 960, 1280, false, true, 2, 1, 720, 1280, 0, {240, 0}, {0.25f, 0}},
        {"ratio 1.88 exactly", 750, 1410, false, true, 0, 0, 750, 1410, 0, {0, 0}, {0, 0}},
        {"regular, halves to even", 721.5f, 1300, false, false, 0, 0, 722, 1300, 0, {0, 0}, {0, 0}},
        {"regular, halves to even down",
         722.5f,
         1300,
         false,
         false,
         0,
         0,
         722,
         1300,
         0,
         {0, 0},
         {0, 0}},
        {"just above 1.88",
         750,
         1411,
         false,
         false,
         1,
         0,
         720,
         1331,
         -38,
         {2, 78},
         {2 / 1411.0f, 78 / 1411.0f}},
        {"tall",
         720,
         1600,
         false,
         true,
         1,
         0,
         720,
         1512,
         -38,
         {6, 82},
         {6 / 1600.0f, 82 / 1600.0f}},
        {"tall, iOS",
         720,
         1600,
         true,
         false,
         1,
         0,
         720,
         1512,
         -26,
         {18, 70},
         {18 / 1600.0f, 70 / 1600.0f}},
        // 720 x 2.1f is 1511.9999f as a float: rounded up to 1512, not 1513.
        {"tall, capped",
         720,
         1700,
         false,
         false,
         1,
         0,
         720,
         1512,
         -38,
         {56, 132},
         {56 / 1700.0f, 132 / 1700.0f}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new adapter per row is needed because timeNow stays 0 in this loop: a reused one would
        // wait until 50 and skip the next stage.
        EuiAdapter a;
        a.s = panel_;
        a.stage = stage_;
        E_ini::isIOS = row.ios;
        // The scaler and panel are shared by the rows, so they are first set to values that no row
        // expects. A layout that forgot to write one of them would then fail.
        scaler_->match_width_or_height = 0.5f;
        if (row.stretched_panel) {
            panel_->anchor_min = {0, 0};
            panel_->anchor_max = {1, 1};
        } else {
            panel_->anchor_min = panel_->anchor_max = {0.5f, 0.5f};
        }
        panel_->size_delta = {100, 100};
        panel_->set_local_position({5, 5, 0});
        stage_size(row.w, row.h);

        a.update();

        EXPECT_EQ(a.liuhai_type, row.type);
        EXPECT_EQ(scaler_->match_width_or_height, row.match);
        EXPECT_EQ(E_api::design_w, row.design_w);
        EXPECT_EQ(E_api::design_h, row.design_h);
        // The resulting rectangle is compared, not size_delta, because with stretched anchors
        // size_delta is only the difference from the stage's size.
        EXPECT_FLOAT_EQ(panel_->rect().width, static_cast<float>(row.design_w));
        EXPECT_FLOAT_EQ(panel_->rect().height, static_cast<float>(row.design_h));
        EXPECT_EQ(panel_->local_position(), (Vec3{0, row.panel_y, 0}));
        expect_vec(a.liuhai_xs, row.xs);
        expect_vec(a.liuhai_v, row.v);
        // The recorded rectangle is centred on the origin and keeps the exact size, so a width of
        // 721.5 is not rounded here.
        EXPECT_EQ(a.stage_rect, (engine::Rect{-row.w / 2, -row.h / 2, row.w, row.h}));
    }
}

TEST_F(EuiAdapterTest, ExaminesTheStageAtMostEvery50ms) {
    int layouts = 0;
    // A handler replaces the built-in layout, so it has to call _update_logic() itself for
    // liuhai_type to change below.
    adapter_->onChange = [&] {
        ++layouts;
        adapter_->_update_logic();
    };
    stage_size(720, 1280);
    E_api::timeNow = 1000;
    adapter_->update();
    EXPECT_EQ(layouts, 1);
    // The next look is due 50 ms after this one: 1000 + 50.
    EXPECT_EQ(adapter_->next_time, 1050);

    stage_size(720, 1600);
    // One millisecond too early; the same stage is picked up at 1050, since the comparison
    // includes the due time.
    E_api::timeNow = 1049;
    adapter_->update();
    EXPECT_EQ(layouts, 1);
    EXPECT_EQ(adapter_->stage_rect.height, 1280);  // not even looked at

    E_api::timeNow = 1050;
    adapter_->update();
    EXPECT_EQ(layouts, 2);
    EXPECT_EQ(adapter_->liuhai_type, 1);

    // A change that rounds to the same size refreshes stage_rect but lays nothing out.
    stage_size(720.3f, 1600);
    E_api::timeNow = 1100;
    adapter_->update();
    EXPECT_EQ(layouts, 2);
    EXPECT_FLOAT_EQ(adapter_->stage_rect.width, 720.3f);
}

TEST_F(EuiAdapterTest, OnChangeReplacesTheBuiltInLayout) {
    // Values that no layout produces, so finding them unchanged shows that the built-in layout did
    // not run.
    E_api::design_w = 1;
    E_api::design_h = 2;
    int calls = 0;
    adapter_->onChange = [&] { ++calls; };
    stage_size(720, 1600);
    adapter_->update();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(E_api::design_w, 1);
    EXPECT_EQ(E_api::design_h, 2);
    EXPECT_EQ(adapter_->liuhai_type, 0);
    EXPECT_EQ(adapter_->liuhai_xs, (Vec2{0, 0}));
    EXPECT_EQ(scaler_->match_width_or_height, 0.5f);
    EXPECT_EQ(panel_->size_delta, (Vec2{100, 100}));

    // The handler may still run the layout, on the size update() recorded.
    adapter_->_update_logic();
    EXPECT_EQ(E_api::design_w, 720);
    EXPECT_EQ(E_api::design_h, 1512);
    EXPECT_EQ(adapter_->liuhai_type, 1);
}

TEST_F(EuiAdapterTest, LogsTheLayoutWhenLoggingIsOn) {
    engine::App::set_screen(1080, 1920);
    engine::App::set_safe_area({0, 60, 1080, 1800});
    stage_size(720, 1280);
    adapter_->update();
    // This layout ran with logging off, so the single line counted below can only come from the
    // second one.
    EXPECT_TRUE(console_->texts(engine::LogKind::info).empty());

    E_ini::log = 1;
    // One unit taller is enough to count as a new size. 1281 / 720 = 1.779 is still above 1.778,
    // hence the shape 0 after "lh".
    stage_size(720, 1281);
    // The first update ran at 0, so 50 is the earliest time at which the stage is examined again.
    E_api::timeNow = 50;
    adapter_->update();
    const std::string want =
        " 1.7791667 (x:-360.00, y:-640.50, width:720.00, height:1281.00) (720.00, 1280.00) 分辨率 "
        "720 1281 lh 0 (0.00, 0.00) safeArea (x:0.00, y:60.00, width:1080.00, height:1800.00) hw "
        "1080 1920";
    const auto info = console_->texts(engine::LogKind::info);
    // A fatal check, because info[0] is read next.
    ASSERT_EQ(info.size(), 1u);
    ASSERT_GE(info[0].size(), want.size());
    // Only the end of the line is compared, so whatever the logger puts in front does not matter.
    EXPECT_EQ(info[0].substr(info[0].size() - want.size()), want);
    EXPECT_NE(read_file(path("app.log")).find(want + "\n"), std::string::npos);
}

TEST_F(EuiAdapterTest, WithoutPanelStageOrScalerNothingIsLaidOut) {
    stage_size(720, 1600);
    EuiAdapter no_stage;
    no_stage.s = panel_;
    no_stage.update();
    no_stage._update_logic();
    // Still at its starting value: update() returned before it reached the throttle, and a stage
    // assigned later would be examined at once.
    EXPECT_EQ(no_stage.next_time, -1);
    EXPECT_EQ(E_api::design_h, 1280);

    // A panel destroyed with its launch screen stops the adapter instead of dangling.
    panel_->object()->destroy();
    adapter_->update();
    EXPECT_EQ(adapter_->next_time, -1);
    EXPECT_EQ(E_api::design_h, 1280);

    // This stage has a panel below it but no scaler. That is reported as an error, unlike a
    // missing panel or stage, which is ignored.
    engine::SceneObject* bare = scene_.create("bare_stage");
    EuiAdapter a;
    a.stage = bare->add_component<engine::UiRect>();
    a.s = bare->add_child("s")->add_component<engine::UiRect>();
    a.stage->size_delta = {720, 1600};
    try {
        a.update();
        // FAIL returns from the test and does not throw, so the catch below cannot hide it.
        FAIL() << "a stage without a canvas scaler was laid out";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("'bare_stage' has no UiCanvasScaler"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace dlaunch::test
