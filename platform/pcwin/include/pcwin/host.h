// A control embedded as a page embeds it, driven by command lines: the core
// of the hosts (kinmap-host and vidora-host add commands of their own).
//
// Command line of a host:
//   HOST [--root DIR] --register | --unregister
//   HOST [--root DIR] [--size WxH] [--params FILE] [--set NAME=VALUE]...
//        [--script FILE] [-e COMMAND]... [host options]
//
// Commands (from --script, then -e, in order; '#' starts a comment):
//   get NAME              prints "NAME = value"
//   put NAME VALUE        sets a property (VALUE is text; the control converts it)
//   call NAME [ARG...]    invokes a method, prints its result
//   wait EVENT TIME       pumps messages until EVENT fires (TIME as 10s or 500ms)
//   pump TIME             pumps messages for TIME
//   png FILE              paints the control and writes what it shows as PNG
//   save                  prints the properties the container would save
// Events print as "event NAME arg...". A failing call prints its error and
// the host goes on; the exit status is 1 when a command was malformed, a
// wait timed out or a file could not be written.
#pragma once

#include <cstdio>

#include <pcwin/gdi.h>
#include <pcwin/ocx.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pcwin
{

// "10s", "500ms", "2" (seconds); -1 when malformed.
int ParseDurationMs(const std::string &s);
// A page's PARAM list: lines NAME=VALUE, or <PARAM NAME="x" VALUE="y">.
bool ReadPageParams(const std::string &path, PropertyBag *bag);
// The symbolic name of an error with its number ("DISP_E_OVERFLOW 0x8002000A").
std::string HResultText(HRESULT hr);

class ControlHost
{
  public:
    ControlHost(COleControl &c, std::string name);
    virtual ~ControlHost() = default;
    ControlHost(const ControlHost &) = delete;
    ControlHost &operator=(const ControlHost &) = delete;

    // Runs one command line; false when it failed in a way that should
    // change the exit status.
    bool Run(const std::string &line);
    // Handles what is pending, then runs the commands in order until the
    // host stops: 0, or 1 when a command failed.
    int RunCommands(const std::vector<std::string> &commands);
    // Handles messages for ms milliseconds (at least what is pending), less
    // when the host stops.
    void Pump(int ms);
    // Pumps until pred holds; false when ms passed or the host stopped first.
    bool PumpUntil(const std::function<bool()> &pred, int ms);
    // Whether the host is done (its window was closed, or a command ended
    // it): pumping stops, and the commands left are skipped.
    virtual bool Stopped() { return false; }

  protected:
    // A host's own commands: true when words[0] was one of them (*ok tells
    // whether it succeeded).
    virtual bool RunExtra(const std::vector<std::string> &words, const std::string &line, bool *ok);
    // What the control shows, as one picture.
    virtual std::shared_ptr<Surface> Snapshot();
    // Called between messages while pumping (a host with a window shows
    // the control there).
    virtual void OnIdle() {}

    COleControl &ctrl_;
    std::string name_;
    // The longest wait for a message between two calls of OnIdle.
    int idleSliceMs_ = 20;

  private:
    bool Get(const std::string &name);
    bool Put(const std::string &name, const std::string &value);
    bool Call(const std::string &name, const std::vector<std::string> &args);
    bool Wait(const std::string &event, int ms);
    bool Png(const std::string &path);
    std::vector<std::string> seen_;
};

// What the common part of a host's command line gives.
struct HostOptions {
    enum class Mode { Run, Register, Unregister, Help } mode = Mode::Run;
    int cx = 320, cy = 240;
    PropertyBag bag;
    std::vector<std::string> setNames; // the names --set gave, each checked
    std::vector<std::string> commands;
    std::vector<std::string> rest; // options the host handles itself
};
// Parses argv (setting CAM_ROOT for --root); false with a message on
// standard error when an argument is malformed. Options it does not know
// are left in rest, in order, for the host.
bool ParseHostArgs(int argc, char **argv, const char *prog, HostOptions *opts);
// The command line of a host program (every host takes --window).
void PrintHostUsage(FILE *f, const char *prog);

} // namespace pcwin
