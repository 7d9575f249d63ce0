// The server module lands here.
