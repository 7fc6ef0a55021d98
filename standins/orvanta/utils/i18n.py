"""Stand-in of the engine's translation, for tests and the demo: texts stay in English."""


def gettext(message):
    return message
