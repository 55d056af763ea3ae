// Start-up: the default prototypes folder, and a worker launch that creates nothing.
#include "common/program_folder.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// The test runs from another working directory, so the folder must appear beside the executable.
class DefaultFolder : public ::testing::Test {
protected:
    std::string elsewhere = make_temp_dir();
    // Read while the fixture is being constructed, before SetUp changes the working directory,
    // which the whole process shares.
    fs::path previous = fs::current_path();
    fs::path target = fs::path(program_folder()) / "prototypes";

    void SetUp() override
    {
        // Clears what an interrupted run may have left, so that a folder found later was made by
        // the test.
        fs::remove_all(target);
        fs::current_path(elsewhere);
    }
    void TearDown() override
    {
        // Comes before the removal; otherwise the process would stand in a deleted directory and a
        // later fs::current_path() would fail.
        fs::current_path(previous);
        fs::remove_all(elsewhere);
        // remove_all takes a folder or a plain file, and the tests leave either one here.
        fs::remove_all(target);
    }
};

TEST_F(DefaultFolder, CreatedInTheProgramFolderNotTheWorkingDirectory)
{
    EXPECT_EQ(default_prototype_folder(), program_folder() + "/prototypes");
    is_there_a_default_prototype_folder();
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_FALSE(fs::exists(fs::path(elsewhere) / "prototypes"));
    is_there_a_default_prototype_folder(); // already there: nothing happens
    EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(DefaultFolder, APlainFileOfThatNameIsLeftAlone)
{
    write_file(target.string(), "not a folder");
    is_there_a_default_prototype_folder();
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(read_file(target.string()), "not a folder");
}

// The real executable, copied into a folder of its own so that its program folder is ours.
class CopiedProgram : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so top has to stay first: the other
    // paths are built from it.
    std::string top = make_temp_dir();
    std::string program_dir = top + "/program";
    std::string program = program_dir + "/Plorin_Server";
    std::string elsewhere = top + "/elsewhere";

    void SetUp() override
    {
        fs::create_directories(program_dir);
        fs::create_directories(elsewhere);
        // copy_file carries the permissions over, so the copy can be executed.
        fs::copy_file(program_executable(), program);
    }
    void TearDown() override { fs::remove_all(top); }
};

TEST_F(CopiedProgram, WindowRoleCreatesTheFolderBesideTheExecutable)
{
    child_process window = start_child(program, {}, elsewhere);
    bool created = false;
    // Up to 100 looks for the folder. The word "never" is not expected in the output, so that call
    // serves as the pause between two looks.
    for (int i = 0; i < 100 && !created; ++i) {
        created = fs::is_directory(program_dir + "/prototypes");
        if (!created)
            wait_for_output(window, "never", 50);
    }
    kill_child(window);
    EXPECT_TRUE(created);
    EXPECT_FALSE(fs::exists(elsewhere + "/prototypes"));
}

TEST_F(CopiedProgram, WorkerRoleCreatesNothingAndEmptyFolderMeansTheDefault)
{
    child_process worker = start_child(program, {"--serve", elsewhere, "0"}, elsewhere);
    // Waiting for this line shows that the worker has dealt with its folder argument; without it,
    // the missing prototypes folder below could just mean that the worker had not got that far.
    // The closing line break makes the whole path match, not just its beginning.
    ASSERT_TRUE(wait_for_output(worker, "prototypes directory: " + elsewhere + "\n")) << worker.err;
    kill_child(worker);
    EXPECT_FALSE(fs::exists(program_dir + "/prototypes"));

    fs::create_directories(program_dir + "/prototypes");
    write_file(program_dir + "/prototypes/start.html", "default page");
    child_process fallback = start_child(program, {"--serve", "", "0"}, elsewhere);
    ASSERT_TRUE(wait_for_output(fallback, "prototypes directory: " + program_dir + "/prototypes\n")) << fallback.err;
    const auto line_end = fallback.out.find('\n');
    // Takes the digits after the last colon of the first output line, so a line ending in ":40123"
    // gives 40123. It relies on the port being in that first line.
    const int port = std::atoi(fallback.out.c_str() + fallback.out.rfind(':', line_end) + 1);
    // Fetching the page shows that the default folder is really served, not only named in the
    // output.
    EXPECT_EQ(body_of(http_get(port, "/start.html")), "default page");
    kill_child(fallback);
}

// From a terminal, without a display: --help says how to use the program and opens nothing; an
// argument the worker does not know is named as it was given.
TEST_F(CopiedProgram, HelpIsSaidAndAnUnknownArgumentNamed)
{
    for (const char *asked : {"--help", "-h"}) {
        SCOPED_TRACE(asked);
        child_process help = start_child(program, {asked}, elsewhere);
        ASSERT_TRUE(wait_for_exit(help, 10000));
        // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first and
        // death by a signal counts as a failure.
        EXPECT_TRUE(WIFEXITED(help.exit_status) && WEXITSTATUS(help.exit_status) == 0) << help.err;
        EXPECT_NE(help.out.find("--serve"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("--review"), std::string::npos);
        EXPECT_FALSE(fs::exists(program_dir + "/prototypes")) << "nothing of the window's start-up ran";
    }
    // The valid --review stands before the misspelt one, so the message has to pick out the right
    // argument.
    child_process wrong = start_child(program, {"--serve", elsewhere, "0", "--review", "--revue"}, elsewhere);
    ASSERT_TRUE(wait_for_exit(wrong, 10000));
    EXPECT_NE(wrong.err.find("unknown argument --revue"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.out.find("serving at: "), std::string::npos);
}

} // namespace
