/*
 * Builds the list of usage tips once, on the first request, and hands out the same read-only list
 * from then on. The texts are fixed apart from one that takes its web address from the deployment
 * record, which is why the list is made at run time and not as a compile-time constant. It keeps
 * no other state, and choosing or rotating a tip is left to the caller.
 */
#include "config/tips.hpp"

#include "foundation/deployment.hpp"

namespace zembra::config {

// Returns a reference to the one list in the process, so a call after the first costs no copying.
// The vector is const because its callers share it: a caller that wants another order or a subset
// has to copy it first.
const std::vector<std::string>& TIPS() {
  // Initialised on the first call, under the language's guarantee that concurrent first callers
  // wait for one initialisation. `deployment()` is therefore read once, and a base address that
  // changes later does not reach the tip. Adjacent literals are joined by the compiler: a long tip
  // spans two lines without a comma between them, and a comma forgotten between two tips would
  // silently merge them into one. The header states the number of tips and the place of the
  // documentation tip, so keep both in step when adding or moving entries.
  static const std::vector<std::string> tips{
      "#focus and #ignore directives can take glob patterns to match multiple files, e.g. `#focus(subdir/*)`",
      "Use the #full-auto directive to skip clarification and proposal steps.",
      "If you're starting a new project, use project specific tools for initial setup (e.g. create-react-app) "
      "instead of asking Zembra to create these files.",
      "Update .zembraignore to constrain the files Zembra considers. Reducing the scope increases speed and reduces "
      "costs.",
      "Review " + deployment().DOCS_BASE_URL + "/README.html to learn how to use Zembra effectively.",
      "Multiple directives can be used in a single goal.",
      "An ideal goal will take a developer less than 5 days to complete. If your goal is larger, consider breaking "
      "it down into smaller goals.",
      "If you are not sure when asked a clarifying question, you can always say 'I don't know' or 'I am not sure'. "
      "Zembra will try to make a reasonable assumption based on the context.",
      "Narrowing the focus of Zembra using the #focus directive will speed up the process and reduce costs.",
      "Run `/init` when starting with a new project to create essential Zembra configurations like `.zembrarc`.",
      "Lost? Type `/help` in Zembra to display a list of all available commands and their usage.",
      "Monitor your spending and current balance by using the `/usage` command.",
      "If Zembra doesn't seem to ever consider a file or files that it should, check .zembraignore. The file, it's "
      "extension types or directory might be ignored.",
      "Use the #commit directive to automatically save Zembra's changes to your git repository with a detailed "
      "commit message.",
      "If Zembra is struggling with a goal, try using the #thinking(more) directive.",
      "If you want quicker results, use the #thinking(fast) directive in your goal.",
      "Use the #llm-family directive to choose the LLM family for performance and cost optimization, e.g. "
      "`#llm-family(gemini)`.",
      "Use the /linting command to set linting commands to enable Zembra to lint code generated.",
      "Use the #yolo directive to stop Zembra from asking you for permission to run shell commands.",
      "Use the #clarify and #no-clarify directives to control if Zembra will ask you to clarify your goal.",
      "Use the #test directive to get Zembra to run and fix any failing tests.",
      "Use the #build directive to get Zembra to build the project after it has completed work on the goal.",
      "Use the /auto-commit setting to turn automatic commits on or off.",
      "Use the /testing command to set the command to run tests and to determine if tests should be automatically "
      "run at the end of every goal.",
      "Use the /building command to set the command to build the project and to determine if the project should be "
      "built at the end of every goal.",
      "Use Ctrl+R to reset Zembra at any time; even if it's in the middle of a task.",
      "Some terminals prevent Ctrl+V from pasting large amounts of text; use F2 instead.",
      "The last goal is written out to .zembra/last_goal.md",
      "The last proposal generated is written out to .zembra/last_proposal.md",
      "# directives can also be provided on the command line, just replace # with --, e.g. --full-auto",
      "Pressing tab will auto-complete and cycle through possible commands, e.g. /g<tab> will auto-complete it to "
      "/goal",
      "Pressing tab will auto-complete and cycle through possible directives, e.g. #th<tab> will auto-complete it to "
      "#thinking(",
      "Pressing tab will auto-complete and cycle through possible files, e.g. @some<tab> will auto-complete it to "
      "@dir1/dir2/some_file.ext",
      "Use up/down keys to re-use past commands.",
      "Use the --usage command line option to write out session stats to a file.",
      "Use `/goal continue` to continue work on the previously completed goal.",
      "Use the /logging command to log tool calls.",
      "Use `/chat continue` to continue the previous chat conversation.",
      "Use the `/save` command within a chat to save the conversation to a file.",
      "To fix a tricky bug, use /chat to discuss it; once understood, ask Zembra to launch a goal from within the "
      "chat to fix it.",
      "macOS users may use the Cmd key instead of the Ctrl key.",
      "Use the /reindex command to force Zembra to update its index after changes to the codebase.",
      "Use the /epic command to decompose an epic into smaller goals.",
      "Directives provided with /epic will be also be applied to the goals generated from the epic.",
      "Use the /load-goals command to work on multiple goals defined in a file.",
  };
  // The reference stays valid until static objects are destroyed at program exit, so a caller may
  // keep it, or a pointer to one of the strings, for the whole session.
  return tips;
}

}  // namespace zembra::config
