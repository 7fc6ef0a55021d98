"""The demo's picture: the 1-minute bars of the replayed day as the plug-in served them, with the 5-minute bars
it resampled from them, one panel an instrument. Needs matplotlib (`./run demo` installs it)."""

import datetime

import numpy as np

UP, DOWN = "#d62728", "#2ca02c"


def _day_only(bars, first_stamp):
    return bars[bars["datetime"] >= first_stamp] if bars is not None else bars


def _date(stamp):
    return datetime.datetime.strptime(str(int(stamp) // 1000000), "%Y%m%d").date()


def _candles(ax, x, bars, width, alpha):
    for xi, o, h, lo, c in zip(x, bars["open"], bars["high"], bars["low"], bars["close"]):
        color = UP if c >= o else DOWN
        ax.vlines(xi, lo, h, color=color, linewidth=0.6, alpha=alpha)
        if c == o:
            # no body to fill: a flat tick across the bar's width
            ax.hlines(o, xi - width / 2, xi + width / 2, color=color, linewidth=1.6)
        else:
            ax.bar(xi, abs(c - o), width, bottom=min(o, c), color=color, alpha=alpha, linewidth=0)


def _time_labels(stamps, every=30):
    """A label every ``every`` bars, "HH:MM", with the date over the first label of each calendar day."""
    labels, last_day = [], None
    for s in stamps[::every]:
        text = f"{str(int(s))[8:10]}:{str(int(s))[10:12]}"
        day = _date(s)
        labels.append(f"{day:%m-%d}\n{text}" if day != last_day else text)
        last_day = day
    return labels


def _mark_evening(ax, stamps):
    """Shades the bars stamped before the trading date (the last bar's date): a night session, traded on the
    evening before the date it belongs to."""
    days = np.asarray(stamps) // 1000000
    evening = int(np.searchsorted(days, days[-1]))
    if evening == 0:
        return
    ax.axvspan(-0.5, evening - 0.5, color="#7f7f7f", alpha=0.12, linewidth=0)
    ax.text((evening - 1) / 2, 0.97, f"night session: evening of {_date(stamps[0]):%Y-%m-%d},\n"
            f"part of trading date {_date(stamps[-1]):%Y-%m-%d}", transform=ax.get_xaxis_transform(),
            ha="center", va="top", fontsize=8, color="#404040")


def draw(path, panels, title):
    """``panels``: list of (name, 1-minute bars, 5-minute bars); writes a PNG at ``path``."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(panels), 1, figsize=(12, 4.4 * len(panels)), squeeze=False)
    for ax, (name, one, five) in zip(axes[:, 0], panels):
        first = one["datetime"][0]
        five = _day_only(five, first)
        # positions by bar index: the night, the lunch break and the pauses take no room
        stamps = one["datetime"]
        x1 = np.arange(len(one))
        x5 = np.searchsorted(stamps, five["datetime"]).clip(max=len(one) - 1) - 2
        _candles(ax, x5, five, 4.2, 0.35)
        ax.plot(x1, one["close"], color="#1f77b4", linewidth=0.9, label="1-minute close")
        ax.vlines(x1, one["low"], one["high"], color="#1f77b4", linewidth=0.4, alpha=0.5)
        low, high = float(np.nanmin(one["low"])), float(np.nanmax(one["high"]))
        pad = (high - low) * 0.05 or abs(high) * 0.01
        ax.set_ylim(low - pad, high + pad * 4)
        ax.set_xlim(-3, len(one) + 2)
        ax.set_xticks(x1[::30], _time_labels(stamps), fontsize=8)
        _mark_evening(ax, stamps)
        ax.set_xlabel("time of the bar's end (breaks between sessions take no room)")
        ax.set_ylabel("price")
        ax.set_title(f"{name}: {len(one)} one-minute bars, {len(five)} five-minute bars resampled from them")
        ax.grid(alpha=0.2)
    # one legend for all panels, under the title: inside a panel it would hide bars
    ax.plot([], [], color=UP, linewidth=6, alpha=0.35, label="5-minute bar (up)")
    ax.plot([], [], color=DOWN, linewidth=6, alpha=0.35, label="5-minute bar (down)")
    ax.plot([], [], color=UP, linewidth=1.6, label="5-minute bar, open = close")
    fig.suptitle(title)
    fig.legend(*ax.get_legend_handles_labels(), loc="upper center", bbox_to_anchor=(0.5, 0.965), ncol=4,
               fontsize=8, frameon=False)
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return path
