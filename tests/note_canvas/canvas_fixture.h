#pragma once
// The content store with the canvas commands on top of it, for the canvas tests.
#include "commands/note_canvas/commands.h"
#include "content/content_fixture.h"
#include "db/commands/content/commands.h"

namespace quorlen::testing {

class CanvasStoreTest : public ContentTest {
protected:
    CanvasStoreTest() {
        add_commands(content::register_commands);
        add_commands(note_canvas::register_commands);
    }
};

}  // namespace quorlen::testing
