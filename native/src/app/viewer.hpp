#pragma once

// The item viewer window "viewer".

namespace tessaline {

class App;

// Destroys the viewer without a close request, clears the viewer fields and emits the
// state; never fails.
void close_viewer(App& app);

}  // namespace tessaline
