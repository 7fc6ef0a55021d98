"""Stand-in of the engine's data layer, for tests and the demo."""
