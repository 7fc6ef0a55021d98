"""The demo's picture: the 1-minute bars of the replayed day as the plug-in served them, with the 5-minute bars
it resampled from them, one panel an instrument. Needs matplotlib (`./run demo` installs it)."""

import numpy as np


def _day_only(bars, first_stamp):
    return bars[bars["datetime"] >= first_stamp] if bars is not None else bars


def _candles(ax, x, bars, width, up, down, alpha):
    for xi, o, h, lo, c in zip(x, bars["open"], bars["high"], bars["low"], bars["close"]):
        color = up if c >= o else down
        ax.vlines(xi, lo, h, color=color, linewidth=0.6, alpha=alpha)
        ax.bar(xi, max(abs(c - o), 1e-9), width, bottom=min(o, c), color=color, alpha=alpha, linewidth=0)


def draw(path, panels, title):
    """``panels``: list of (name, 1-minute bars, 5-minute bars); writes a PNG at ``path``."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(panels), 1, figsize=(12, 4 * len(panels)), squeeze=False)
    for ax, (name, one, five) in zip(axes[:, 0], panels):
        first = one["datetime"][0]
        five = _day_only(five, first)
        # positions by bar index: the night, the lunch break and the pauses take no room
        stamps = one["datetime"]
        x1 = np.arange(len(one))
        x5 = np.searchsorted(stamps, five["datetime"]).clip(max=len(one) - 1) - 2
        _candles(ax, x5, five, 4.2, "#d62728", "#2ca02c", 0.35)
        ax.plot(x1, one["close"], color="#1f77b4", linewidth=0.9, label="1-minute close")
        ax.vlines(x1, one["low"], one["high"], color="#1f77b4", linewidth=0.4, alpha=0.5)
        low, high = float(np.nanmin(one["low"])), float(np.nanmax(one["high"]))
        pad = (high - low) * 0.05 or abs(high) * 0.01
        ax.set_ylim(low - pad, high + pad)
        ax.set_xlim(-3, len(one) + 2)
        ticks = x1[::30]
        ax.set_xticks(ticks, [f"{str(int(s))[8:10]}:{str(int(s))[10:12]}" for s in stamps[::30]], fontsize=8)
        ax.set_title(f"{name}: {len(one)} one-minute bars, {len(five)} five-minute bars resampled from them")
        ax.plot([], [], color="#d62728", linewidth=6, alpha=0.35, label="5-minute bar (up)")
        ax.plot([], [], color="#2ca02c", linewidth=6, alpha=0.35, label="5-minute bar (down)")
        ax.legend(loc="best", fontsize=8)
        ax.grid(alpha=0.2)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return path
