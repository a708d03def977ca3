// The pages' own script: local times, the charts, and the live update: the ranking with its
// grid of days and the points of today, the charts, the day's standings, the latest stars and a
// member's page when the board changes, and on every page the fetch times, the failure banner
// and the days of the event, those to come marked and the next counted down; a page opened
// before any board builds them once one comes. Which days have opened is the server's word,
// never the browser clock's. On a wall screen (?screen=tv, or kestry serve --screen tv) every
// panel shows what fits, and ?rotate=N turns through the overview, the latest day and the
// latest stars every N seconds. Names and failure messages are text from elsewhere: they only
// ever reach the page as textContent, or a chart as data, never as markup.
'use strict';

(function () {
  const root = document.documentElement;
  const body = document.body;
  const view = body.dataset.view;
  // Where this board's pages are when the server has several: "/b/ID" or "/merged", else "".
  const base = body.dataset.base || '';
  const refreshSeconds = Number(body.dataset.refresh) || 60;
  const chartShown = 10;
  const query = new URLSearchParams(location.search);

  // The wall screen: asked for by the address, or by the server for every viewer. Turning
  // through the views is for a screen nobody touches, so asking for it asks for the screen too.
  const rotateSeconds = Math.min(Math.max(Number(query.get('rotate')) || 0, 0), 3600);
  if (query.get('screen') === 'tv' || (query.get('screen') === null && rotateSeconds > 0)) {
    root.dataset.screen = 'tv';
  } else if (query.get('screen') === 'auto') {
    delete root.dataset.screen;
  }
  const tv = root.dataset.screen === 'tv';

  let etag = null;
  let statusEtag = null;
  let baseline = null; // "key/day/part" of every star when the page was opened
  let chart = null;
  let chartKind = 'score';
  let memberChart = null;
  // Which members' lines are drawn, by key, once the viewer or the first ten decided.
  const drawn = new Map();
  let latestDay = body.dataset.day ? Number(body.dataset.day) : null;
  // The calendar as /status.json last gave it: how many days, and those to come by day number,
  // in order (null until a status has been read: nothing is built from a board before).
  let days = Number(body.dataset.days) || 0;
  let toCome = null;
  // Set when the days have moved on since the page showed them: the day's standings are built
  // again even though the board is the same.
  let rebuild = false;
  let countdownTimer = null;
  let countingTo = null; // the instant counted down to, in milliseconds
  // The fetch of the board the page was rendered beside, if any.
  const renderedAt = document.getElementById('fetched')?.getAttribute('datetime') ?? null;
  // Whether the server has a board: until it has, /board.json would only answer 503.
  let haveBoard = renderedAt !== null;

  function localTime(text) {
    const when = new Date(text);
    if (Number.isNaN(when.getTime())) return text;
    return when.toLocaleString(undefined, {
      month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
    });
  }

  function showLocalTimes(where) {
    for (const element of where.querySelectorAll('time.instant')) {
      element.textContent = localTime(element.getAttribute('datetime'));
    }
  }

  // "just now", "12 min ago", "3 h 5 min ago", then the date, by the viewer's clock.
  function agoText(text) {
    const when = new Date(text).getTime();
    if (Number.isNaN(when)) return text;
    const minutes = Math.floor((Date.now() - when) / 60000);
    if (minutes < 1) return 'just now';
    if (minutes < 60) return minutes + ' min ago';
    const hours = Math.floor(minutes / 60);
    if (hours < 24) return hours + ' h ' + (minutes % 60) + ' min ago';
    const shown = new Date(when);
    const options = { month: 'short', day: 'numeric' };
    if (shown.getFullYear() !== new Date().getFullYear()) options.year = 'numeric';
    return shown.toLocaleDateString(undefined, options);
  }

  function showAgo() {
    for (const element of document.querySelectorAll('time.ago')) {
      element.textContent = agoText(element.getAttribute('datetime'));
    }
  }

  function displayName(member) {
    if (member.name === null || member.name === undefined || member.name === '') {
      return '(anonymous user #' + member.id + ')';
    }
    // Control characters would show as nothing, or move text about.
    return String(member.name).replace(/[\u0000-\u001f\u007f-\u009f]/g, '\ufffd');
  }

  // The link to a member's page as the server writes it: letters, digits, '-', '_' and '~' as
  // they are, every other byte of the key's UTF-8 escaped; none where a browser would resolve
  // the segment away (".", ".."), or for a key that is no UTF-8.
  function memberHref(key) {
    if (key === '.' || key === '..') return null;
    let bytes;
    try {
      bytes = encodeURIComponent(key);
    } catch (_) {
      return null;
    }
    return base + '/member/' + bytes.replace(/[.!'()*]/g,
      (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
  }

  // A name as a page shows it: a link to the member's page, its text the name.
  function nameContent(member) {
    const href = memberHref(member.key);
    const text = displayName(member);
    if (href === null) return text;
    const link = element('a', '', text);
    link.href = href;
    return link;
  }

  function starsOf(board) {
    const stars = new Set();
    for (const member of board.members) {
      for (const [day, parts] of Object.entries(member.days || {})) {
        for (const part of Object.keys(parts)) stars.add(member.key + '/' + day + '/' + part);
      }
    }
    return stars;
  }

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  function cell(text, className) {
    return element('td', className, text);
  }

  function nameCell(member) {
    const td = element('td', 'name');
    td.append(nameContent(member));
    return td;
  }

  function headerCell(text, className, title) {
    const th = element('th', className, text);
    th.scope = 'col';
    if (title) th.title = title;
    return th;
  }

  function headRow(...cells) {
    const tr = document.createElement('tr');
    tr.append(...cells);
    const thead = document.createElement('thead');
    thead.append(tr);
    return thead;
  }

  function section(titleId, title, className, id) {
    const made = document.createElement('section');
    made.className = 'panel ' + className;
    if (id) made.id = id;
    made.setAttribute('aria-labelledby', titleId);
    const h2 = element('h2', '', title);
    h2.id = titleId;
    made.append(h2);
    return made;
  }

  // A table in the box that scrolls it sideways, and on a wall screen keeps to its height, with
  // the line that says how many rows did not fit.
  function fittedTable(table) {
    const scroll = element('div', 'scroll fit');
    scroll.append(table);
    const more = element('p', 'more');
    more.hidden = true;
    return [scroll, more];
  }

  function ordinal(place) {
    const tens = place % 100;
    const units = place % 10;
    let suffix = 'th';
    if (tens < 11 || tens > 13) suffix = units === 1 ? 'st' : units === 2 ? 'nd' : units === 3 ? 'rd' : 'th';
    return place + suffix;
  }

  // The last day of the board's calendar that any member has, as the server draws the grid.
  function gridDaysOf(board) {
    let last = 0;
    for (const member of board.members) {
      for (const day of Object.keys(member.days || {})) {
        const number = Number(day);
        if (number > last && number <= board.days) last = number;
      }
    }
    return last;
  }

  function rankedHead(days) {
    const grid = [];
    for (let day = 1; day <= days; ++day) grid.push(headerCell(String(day), 'day'));
    return headRow(headerCell('Rank', 'rank'), headerCell('Name', 'name'), headerCell('Score'),
      headerCell('Today', 'today'), headerCell('24 h'), headerCell('Stars'), ...grid);
  }

  // "24 h: ... Today: points since day N opened." below the ranking and on a member's page.
  function legendLine(day) {
    const line = element('p', 'note legend-line');
    line.id = 'ranked-legend';
    line.append(element('span', '', '24 h: places gained (+) or lost (\u2212) in the last 24 hours.'));
    showTodaySince(line, day);
    return line;
  }

  function showTodaySince(line, day) {
    let since = line.querySelector('#today-since');
    if (day === null || day === undefined) {
      since?.remove();
      return;
    }
    if (!since) {
      since = element('span');
      since.id = 'today-since';
      line.append(' ', since);
    }
    since.textContent = 'Today: points since day ' + day + ' opened.';
  }

  // Score or rank, above the chart, made once.
  function ensureChartSwitch(charted) {
    if (!charted || charted.querySelector('.chart-switch')) return;
    charted.querySelector('h2').after(chartSwitch());
  }

  function chartSwitch() {
    const group = element('div', 'chart-switch');
    group.setAttribute('role', 'group');
    group.setAttribute('aria-label', 'What the chart shows');
    for (const [kind, text] of [['score', 'Score'], ['rank', 'Rank']]) {
      const button = element('button', '', text);
      button.type = 'button';
      button.dataset.chart = kind;
      button.setAttribute('aria-pressed', String(kind === chartKind));
      button.addEventListener('click', () => {
        if (chartKind === kind) return;
        chartKind = kind;
        for (const other of group.querySelectorAll('button')) {
          other.setAttribute('aria-pressed', String(other.dataset.chart === kind));
        }
        document.getElementById('chart-title').textContent =
          kind === 'score' ? 'Score over time' : 'Rank over time';
        drawChart().catch(() => {});
      });
      group.append(button);
    }
    return group;
  }

  // The ranking, the chart and the latest stars, as the server renders them beside a board.
  function ensureBoardSections() {
    if (document.getElementById('ranked')) return;
    const main = document.querySelector('main');
    const ranked = section('ranked-title', 'Ranking', 'ranking', 'ranking');
    const table = element('table', 'ranked');
    table.id = 'ranked';
    table.append(document.createElement('thead'), document.createElement('tbody'));
    ranked.append(...fittedTable(table), legendLine(null));
    const charted = section('chart-title', 'Score over time', 'chart-panel', 'charts');
    const box = element('div', 'chart');
    const canvas = document.createElement('canvas');
    canvas.id = 'chart';
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', "Each member's score over time");
    box.append(canvas);
    ensureChartSwitch(charted);
    const legend = element('ul', 'legend');
    legend.id = 'legend';
    legend.setAttribute('aria-label', 'Members drawn');
    charted.append(box, legend,
      element('p', 'note', 'The first ten are drawn; the names below the chart turn the others on and off.'));
    main.prepend(ranked, charted);
    ensureRecentSection();
  }

  function ensureRecentSection() {
    if (document.getElementById('recent-stars')) return;
    const recent = section('recent-title', 'Latest stars', 'recent-panel', 'recent');
    const table = element('table', 'recent');
    table.id = 'recent-stars';
    table.append(headRow(headerCell('When', 'when'), headerCell('Name', 'name'), headerCell('Day'),
      headerCell('Part'), headerCell('Place'), headerCell('After opening')),
    document.createElement('tbody'));
    recent.append(...fittedTable(table));
    document.querySelector('main').append(recent);
  }

  // The day links and the next opening, as the server renders them beside a board: made, or
  // brought up to date with the calendar /status.json gave.
  function showDays() {
    if (toCome === null) return;
    let list = document.querySelector('nav ul.days');
    if (!list) {
      const nav = document.createElement('nav');
      nav.setAttribute('aria-label', 'Days');
      list = element('ul', 'days');
      nav.append(list);
      document.querySelector('header').append(nav);
    }
    if (list.children.length !== days) {
      const current = view === 'day' ? latestDay : null;
      const items = [];
      for (let day = 1; day <= days; ++day) {
        const link = element('a', '', String(day));
        link.href = base + '/day/' + day;
        if (day === current) link.setAttribute('aria-current', 'page');
        const item = document.createElement('li');
        item.append(link);
        items.push(item);
      }
      list.replaceChildren(...items);
    }
    for (const link of list.querySelectorAll('a')) {
      const later = toCome.get(Number(link.textContent));
      link.classList.toggle('not-opened', later !== undefined);
      if (later) {
        link.title = 'opens ' + later.opens_text;
      } else {
        link.removeAttribute('title');
      }
    }
    showNextOpening();
  }

  // "Day N opens <time>, in h:mm:ss." under the title, while a day is to come.
  function showNextOpening() {
    const next = toCome.values().next().value;
    const line = document.getElementById('next-opening');
    if (!next) {
      line?.remove();
    } else if (line?.querySelector('.countdown')?.dataset.until !== next.opens_at) {
      const made = element('p', 'next-opening');
      made.id = 'next-opening';
      const time = element('time', '', next.opens_text);
      time.setAttribute('datetime', next.opens_at);
      const left = element('span', 'countdown');
      left.dataset.until = next.opens_at;
      made.append('Day ' + next.day + ' opens ', time, left, '.');
      if (line) {
        line.replaceWith(made);
      } else {
        document.querySelector('header .heading').append(made);
      }
    }
    countdown();
  }

  function changeText(change) {
    if (!change) return ['', ''];
    return change > 0 ? ['+' + change, 'up'] : [String(change), 'down'];
  }

  // Builds the ranked table's rows again from the board, the way the server renders them, with
  // the points of today from /recent.json.
  function renderRanked(board, recent) {
    const table = document.getElementById('ranked');
    if (!table) return;
    const days = gridDaysOf(board);
    if (table.querySelectorAll('thead th.day').length !== days || !table.tHead.rows.length) {
      table.tHead.replaceWith(rankedHead(days));
    }
    const today = new Map(recent.today.map((entry) => [entry.key, entry.points]));
    const rows = document.createDocumentFragment();
    for (const member of board.members) {
      const tr = document.createElement('tr');
      tr.dataset.key = member.key;
      const score = cell(String(member.local_score), 'num');
      if (member.local_score_computed !== undefined &&
          member.local_score_computed !== member.local_score) {
        const mark = element('span', 'differs', '*');
        mark.title = 'computed: ' + member.local_score_computed;
        score.append(mark);
      }
      const [change, direction] = changeText(member.rank_change);
      tr.append(cell(String(member.rank), 'num rank'), nameCell(member), score,
        cell(String(today.get(member.key) ?? 0), today.get(member.key) ? 'num today gained' : 'num today'),
        cell(change, 'num change ' + direction), cell(String(member.stars), 'num'));
      for (let day = 1; day <= days; ++day) {
        const parts = (member.days || {})[String(day)] || {};
        const count = ('1' in parts ? 1 : 0) + ('2' in parts ? 1 : 0);
        let look = count === 2 ? 'both' : count === 1 ? 'one' : 'none';
        for (const part of Object.keys(parts)) {
          if (!baseline.has(member.key + '/' + day + '/' + part)) look += ' new';
        }
        tr.append(cell(count === 2 ? '*' : count === 1 ? '+' : '.', 'cell ' + look));
      }
      rows.append(tr);
    }
    table.tBodies[0].replaceChildren(rows);
    showTodaySince(document.getElementById('ranked-legend'), recent.day);
  }

  // The latest stars from /recent.json, newest first, as the server renders them.
  function renderRecent(recent) {
    const table = document.getElementById('recent-stars');
    if (!table) return;
    const rows = document.createDocumentFragment();
    for (const star of recent.stars) {
      const tr = document.createElement('tr');
      tr.dataset.key = star.key;
      tr.dataset.star = star.day + '/' + star.part;
      const when = element('time', 'ago', agoText(star.at));
      when.setAttribute('datetime', star.at);
      const whenCell = cell(undefined, 'when');
      whenCell.append(when);
      tr.append(whenCell, nameCell(star), cell(String(star.day), 'num'),
        cell(String(star.part), 'num'), cell(ordinal(star.position), 'num'),
        cell(star.elapsed === null ? '' : clockDuration(star.elapsed), 'num'));
      rows.append(tr);
    }
    table.tBodies[0].replaceChildren(rows);
    const none = document.getElementById('no-recent');
    if (recent.stars.length) {
      none?.remove();
    } else if (!none) {
      const note = element('p', 'note', 'No star yet.');
      note.id = 'no-recent';
      table.closest('section').append(note);
    }
  }

  // The hues of the stylesheet's palette, for the scheme in use; past them the hues come again
  // with dashed lines.
  function palette() {
    const style = getComputedStyle(root);
    const colours = [];
    for (let i = 0; i < 12; ++i) colours.push(style.getPropertyValue('--c' + i).trim() || '#888');
    return colours;
  }

  function schemeColour(name) {
    return getComputedStyle(root).getPropertyValue(name).trim();
  }

  // Chart text: at least 16 px on a wall screen, and in the page's own colour, not a grey.
  function chartFont() {
    const rootSize = parseFloat(getComputedStyle(root).fontSize) || 16;
    return { size: tv ? Math.max(16, Math.round(rootSize * 0.8)) : 13, family: 'system-ui, sans-serif' };
  }

  // "Dec 5": the day of an opening, in UTC, where the days open.
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  function dayLabel(value) {
    const when = new Date(value);
    return months[when.getUTCMonth()] + ' ' + when.getUTCDate();
  }

  // Each drawn line's name at its right end, as text on the canvas, moved apart where lines end
  // close together. What it drew stays on the chart (chart.$endLabels).
  const endLabels = {
    id: 'endLabels',
    afterDatasetsDraw(drawnChart, _, options) {
      const area = drawnChart.chartArea;
      const { font, room } = options;
      const ctx = drawnChart.ctx;
      ctx.save();
      ctx.font = font.size + 'px ' + font.family;
      ctx.textBaseline = 'middle';
      ctx.textAlign = 'left';
      const labels = [];
      drawnChart.data.datasets.forEach((set, index) => {
        if (!drawnChart.isDatasetVisible(index)) return;
        const points = drawnChart.getDatasetMeta(index).data;
        const last = points[points.length - 1];
        if (!last) return;
        labels.push({ index, key: set.key, name: set.label, text: fitted(ctx, set.label, room - 8),
          y: last.y, colour: set.borderColor });
      });
      spread(labels, area.top, area.bottom, font.size * 1.15);
      for (const label of labels) {
        ctx.fillStyle = label.colour;
        ctx.fillText(label.text, area.right + 6, label.y);
      }
      ctx.restore();
      drawnChart.$endLabels = labels;
    },
  };

  // `text` cut to `width` pixels with an ellipsis.
  function fitted(ctx, text, width) {
    if (ctx.measureText(text).width <= width) return text;
    let cut = text;
    while (cut.length > 1 && ctx.measureText(cut + '\u2026').width > width) cut = cut.slice(0, -1);
    return cut + '\u2026';
  }

  // Labels in order of height, each at least `gap` below the one above, all within the area.
  function spread(labels, top, bottom, gap) {
    labels.sort((a, b) => a.y - b.y);
    let floor = top + gap / 2;
    for (const label of labels) {
      label.y = Math.max(label.y, floor);
      floor = label.y + gap;
    }
    let ceiling = bottom;
    for (let i = labels.length - 1; i >= 0; --i) {
      labels[i].y = Math.min(labels[i].y, ceiling);
      ceiling = labels[i].y - gap;
    }
  }

  // The room the end labels take on the right: the longest name, up to a share of the width.
  function labelRoom(names, font, width) {
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = font.size + 'px ' + font.family;
    const widest = names.reduce((most, name) => Math.max(most, ctx.measureText(name).width), 0);
    return Math.ceil(Math.min(widest + 14, Math.max(width * (tv ? 0.25 : 0.3), 60), font.size * 14));
  }

  function datasetsOf(members, kind, from, until) {
    const colours = palette();
    return members.map((member, index) => {
      let points = member.points;
      if (kind === 'score') {
        // From nothing at the first opening to the last fetch, so that every line ends at the
        // right edge where its name is.
        points = [{ x: Math.min(from, points.length ? points[0].x : from), y: 0 }, ...points];
        const last = points[points.length - 1];
        if (last.x < until) points.push({ x: until, y: last.y });
      }
      const colour = colours[index % colours.length];
      if (!drawn.has(member.key)) drawn.set(member.key, index < chartShown);
      return {
        key: member.key,
        label: displayName(member),
        data: points,
        hidden: !drawn.get(member.key),
        stepped: kind === 'score' ? 'before' : false,
        borderColor: colour,
        backgroundColor: colour,
        borderDash: index >= colours.length ? [6, 4] : [],
        borderWidth: tv ? Math.max(3, Math.round(innerHeight / 360)) : 2,
        pointRadius: kind === 'rank' ? 2 : 0,
        colourIndex: index % colours.length,
      };
    });
  }

  function chartOptions(kind, openings, from, until, count, room) {
    const font = chartFont();
    const text = schemeColour('--fg');
    const grid = schemeColour('--grid');
    const y = kind === 'rank'
      ? { reverse: true, min: 1, max: Math.max(count, 1), ticks: { precision: 0, color: text, font },
          title: { display: !tv, text: 'rank', color: text, font }, grid: { color: grid } }
      : { beginAtZero: true, ticks: { color: text, font },
          title: { display: !tv, text: 'score', color: text, font }, grid: { color: grid } };
    return {
      animation: false,
      parsing: false,
      normalized: true,
      maintainAspectRatio: false,
      interaction: { mode: 'nearest', intersect: false },
      layout: { padding: { right: room, top: font.size / 2 } },
      scales: {
        x: {
          type: 'linear',
          min: from,
          max: until,
          // The days' openings and nothing else, as the days' dates.
          afterBuildTicks: (axis) => {
            axis.ticks = openings.filter((value) => value >= axis.min && value <= axis.max)
              .map((value) => ({ value }));
          },
          ticks: { callback: (value) => dayLabel(value), maxRotation: 0, autoSkip: true,
            autoSkipPadding: font.size, color: text, font },
          grid: { color: grid },
        },
        y,
      },
      plugins: {
        legend: { display: false },
        endLabels: { font, room },
        tooltip: { callbacks: { title: (items) => items.length ? localTime(items[0].parsed.x) : '' } },
      },
    };
  }

  // The legend under the chart: a switch for each member's line, in rank order. The same
  // members keep their buttons (and a viewer's focus), only their state brought up to date.
  function renderLegend(datasets) {
    const legend = document.getElementById('legend');
    if (!legend) return;
    let buttons = [...legend.querySelectorAll('button')];
    if (buttons.length !== datasets.length ||
        buttons.some((button, index) => button.dataset.key !== datasets[index].key)) {
      buttons = datasets.map((set) => {
        const button = element('button');
        button.type = 'button';
        button.dataset.key = set.key;
        button.addEventListener('click', () => {
          const index = chart.data.datasets.findIndex((drawnSet) => drawnSet.key === set.key);
          if (index < 0) return;
          const on = !chart.isDatasetVisible(index);
          drawn.set(set.key, on);
          chart.setDatasetVisibility(index, on);
          button.setAttribute('aria-pressed', String(on));
          chart.update();
        });
        return button;
      });
      legend.replaceChildren(...buttons.map((button) => {
        const item = document.createElement('li');
        item.append(button);
        return item;
      }));
    }
    datasets.forEach((set, index) => {
      const button = buttons[index];
      button.setAttribute('aria-pressed', String(!set.hidden));
      const swatch = element('span', 'swatch c' + set.colourIndex + (set.borderDash.length ? ' dashed' : ''));
      button.replaceChildren(swatch, set.label);
    });
  }

  async function fetchJson(path) {
    const answer = await fetch(path, { cache: 'no-store' });
    if (!answer.ok) return null;
    return answer.json();
  }

  // The score chart, or each member's rank after each day's first 24 hours. A refresh, a
  // switch and a change of scheme may each ask for it at once: one drawing at a time, so that
  // the chart is made once and the last asked for is the one shown.
  let drawing = Promise.resolve();
  function drawChart() {
    drawing = drawing.then(drawChartNow, drawChartNow);
    return drawing;
  }

  async function drawChartNow() {
    const canvas = document.getElementById('chart');
    if (!canvas || typeof Chart === 'undefined') return;
    const timeline = await fetchJson(base + '/timeline.json');
    if (!timeline) return;
    const ranks = chartKind === 'rank' ? await fetchJson(base + '/ranks.json') : null;
    if (chartKind === 'rank' && !ranks) return;
    const members = chartKind === 'rank' ? ranks.members : timeline.members;
    const openings = timeline.openings;
    let from = openings.length ? openings[0] : Infinity;
    let until = timeline.until;
    for (const member of members) {
      for (const point of member.points) {
        from = Math.min(from, point.x);
        until = Math.max(until, point.x);
      }
    }
    if (!Number.isFinite(from)) from = until;
    const datasets = datasetsOf(members, chartKind, from, until);
    const font = chartFont();
    const room = labelRoom(datasets.map((set) => set.label), font, canvas.parentElement.clientWidth);
    const options = chartOptions(chartKind, openings, from, until, members.length, room);
    renderLegend(datasets);
    if (chart) {
      chart.data.datasets = datasets;
      chart.options = options;
      chart.update();
    } else {
      chart = new Chart(canvas, { type: 'line', data: { datasets }, options, plugins: [endLabels] });
    }
    canvas.dataset.kind = chartKind;
  }

  // A member's score after each star and rank after each day's first 24 hours, on one chart
  // with the board's days.
  async function drawMemberChart(member) {
    const canvas = document.getElementById('member-chart');
    if (!canvas || typeof Chart === 'undefined') return;
    const timeline = await fetchJson(base + '/timeline.json');
    if (!timeline) return;
    const text = schemeColour('--fg');
    const grid = schemeColour('--grid');
    const colours = palette();
    const font = chartFont();
    const openings = timeline.openings;
    const from = Math.min(openings.length ? openings[0] : Infinity,
      member.timeline.length ? member.timeline[0].x : Infinity);
    const last = member.timeline[member.timeline.length - 1];
    const until = Math.max(timeline.until, last ? last.x : -Infinity);
    const score = Number.isFinite(from)
      ? [{ x: from, y: 0 }, ...member.timeline, { x: until, y: last ? last.y : 0 }] : [];
    const rank = member.over_time.map((point) => ({ x: new Date(point.at).getTime(), y: point.rank }));
    const datasets = [
      { label: 'score', data: score, stepped: 'before', borderColor: colours[0],
        backgroundColor: colours[0], pointRadius: 0, borderWidth: 2, yAxisID: 'y' },
      { label: 'rank', data: rank, borderColor: colours[1], backgroundColor: colours[1],
        pointRadius: 3, borderWidth: 2, yAxisID: 'rank' },
    ];
    const options = {
      animation: false,
      parsing: false,
      maintainAspectRatio: false,
      interaction: { mode: 'nearest', intersect: false },
      scales: {
        x: chartOptions('score', openings, from, until, 0, 0).scales.x,
        y: { beginAtZero: true, position: 'left', ticks: { color: text, font }, grid: { color: grid },
          title: { display: true, text: 'score', color: text, font } },
        rank: { reverse: true, min: 1, max: Math.max(timeline.members.length, 1), position: 'right',
          ticks: { precision: 0, color: text, font },
          grid: { drawOnChartArea: false }, title: { display: true, text: 'rank', color: text, font } },
      },
      plugins: { legend: { position: 'bottom', labels: { color: text, font } },
        tooltip: { callbacks: { title: (items) => items.length ? localTime(items[0].parsed.x) : '' } } },
    };
    if (memberChart) {
      memberChart.data.datasets = datasets;
      memberChart.options = options;
      memberChart.update();
    } else {
      memberChart = new Chart(canvas, { type: 'line', data: { datasets }, options });
    }
  }

  // A member's page from /member/KEY.json, as the server renders it.
  function renderMember(member) {
    const set = (id, text) => {
      const target = document.getElementById(id);
      if (target) target.textContent = text;
    };
    set('member-title', displayName(member));
    set('member-rank', String(member.rank));
    set('member-score', String(member.local_score));
    set('member-stars', String(member.stars));
    set('member-today', String(member.today));
    const [change, direction] = changeText(member.rank_change);
    const changed = document.getElementById('member-change');
    if (changed) {
      changed.textContent = change || '0';
      changed.className = 'change ' + direction;
    }
    const daysBody = document.querySelector('#member-days tbody');
    if (daysBody) {
      const rows = member.days.map((day) => {
        const tr = document.createElement('tr');
        tr.dataset.day = String(day.day);
        const dayCell = cell(undefined, 'num');
        if (day.day >= 1 && day.day <= days) {
          const link = element('a', '', String(day.day));
          link.href = base + '/day/' + day.day;
          dayCell.append(link);
        } else {
          dayCell.textContent = String(day.day);
        }
        const placed = (value) => (value && value.position > 0 ? String(value.position) : '');
        const points = (value) => (value && value.position > 0 ? String(value.points) : '');
        tr.append(dayCell, cell(elapsedText(day.part1), 'num'), cell(placed(day.part1), 'num'),
          cell(points(day.part1), 'num'), cell(elapsedText(day.part2), 'num'),
          cell(placed(day.part2), 'num'), cell(points(day.part2), 'num'),
          cell(day.delta === null ? '' : clockDuration(day.delta), 'num'),
          cell(String(day.points), 'num'));
        return tr;
      });
      daysBody.replaceChildren(...rows);
    }
    const overBody = document.querySelector('#over-time-table tbody');
    if (overBody) {
      overBody.replaceChildren(...member.over_time.map((point) => {
        const tr = document.createElement('tr');
        const when = element('time', '', String(point.day));
        when.setAttribute('datetime', point.at);
        const dayCell = cell(undefined, 'num');
        dayCell.append(when);
        tr.append(dayCell, cell(String(point.local_score), 'num'), cell(String(point.rank), 'num'));
        return tr;
      }));
    }
    return drawMemberChart(member);
  }

  async function refreshMember() {
    const member = await fetchJson(location.pathname + '.json');
    if (member) await renderMember(member);
  }

  function setTime(target, text) {
    target.setAttribute('datetime', text);
    target.textContent = localTime(text);
  }

  // "Fetched <time>;" comes before "next fetch allowed"; it is missing until a first board.
  function showFetched(text) {
    let fetched = document.getElementById('fetched');
    if (!fetched) {
      const line = document.querySelector('header p.status');
      if (!line) return;
      fetched = document.createElement('time');
      fetched.className = 'instant';
      fetched.id = 'fetched';
      line.prepend('Fetched ', fetched, ';\n');
    }
    setTime(fetched, text);
  }

  // Shown as the server renders it: only beside a board; before one, the page says why instead.
  function showFailure(message) {
    let banner = document.getElementById('banner');
    if (message === null) {
      if (banner) banner.remove();
      return;
    }
    if (!banner) {
      const heading = document.querySelector('header .heading');
      if (!heading) return;
      banner = document.createElement('p');
      banner.className = 'banner';
      banner.id = 'banner';
      banner.setAttribute('role', 'alert');
      heading.after(banner);
    }
    banner.textContent = 'could not refresh: ' + message;
  }

  async function refreshStatus() {
    const headers = statusEtag ? { 'If-None-Match': statusEtag } : {};
    let answer;
    try {
      answer = await fetch(base + '/status.json', { cache: 'no-store', headers });
    } catch (_) {
      return;
    }
    if (answer.status === 304 || !answer.ok) return latestDay;
    const status = await answer.json();
    statusEtag = answer.headers.get('ETag');
    const next = document.getElementById('next-fetch');
    if (next && status.next_fetch_at) setTime(next, status.next_fetch_at);
    readCalendar(status);
    if (status.fetched_at === null) return latestDay;
    haveBoard = true;
    showFetched(status.fetched_at);
    showFailure(status.failure);
    showDays();
    return status.latest_day;
  }

  // The calendar of a status; the day's standings are due again when it moved on from what
  // the page shows: a day opened, or the board brought a calendar of its own.
  function readCalendar(status) {
    const shownDays = document.querySelectorAll('nav ul.days a').length;
    const shownNext = document.querySelector('#next-opening .countdown')?.dataset.until ?? null;
    const next = status.days_to_come.length ? status.days_to_come[0].opens_at : null;
    if (shownDays !== 0 && (shownDays !== status.days || shownNext !== next)) rebuild = true;
    days = status.days;
    body.dataset.days = String(days);
    toCome = new Map(status.days_to_come.map((day) => [day.day, day]));
  }

  // Seconds as the server writes them: "h:mm:ss", hours past 24 as they are, "-" before.
  function clockDuration(seconds) {
    const sign = seconds < 0 ? '-' : '';
    let left = Math.abs(seconds);
    const hours = Math.floor(left / 3600);
    left -= hours * 3600;
    const minutes = Math.floor(left / 60);
    const rest = left - minutes * 60;
    return sign + hours + ':' + String(minutes).padStart(2, '0') + ':' + String(rest).padStart(2, '0');
  }

  function elapsedText(part) {
    return part && part.elapsed !== null && part.elapsed !== undefined ? clockDuration(part.elapsed) : '';
  }

  // The standings of one day from /day/D.json, built again in place (or made, the first time),
  // as the server renders them: a day to come says when it opens, with a table only for stars
  // claimed before, and counts nobody as having missed it.
  function renderDay(dayBoard, members) {
    let shown = document.getElementById('latest-day');
    if (!shown) {
      shown = section('day-title', '', 'day-panel', 'latest-day');
      const recent = document.getElementById('recent');
      if (recent) {
        recent.before(shown);
      } else {
        document.querySelector('main').append(shown);
      }
    }
    const later = toCome.get(dayBoard.day);
    const title = element('h2');
    title.id = 'day-title';
    title.append('Day ' + dayBoard.day);
    const parts = [title];
    if (later) {
      const opens = element('time', '', later.opens_text);
      opens.setAttribute('datetime', later.opens_at);
      title.append(', opens ', opens);
      const note = element('p', 'note', 'This day has not opened yet.');
      note.id = 'not-opened';
      parts.push(note);
    } else if (dayBoard.opens_at) {
      const opened = element('time', 'instant');
      setTime(opened, dayBoard.opens_at);
      title.append(', opened ', opened);
    }
    if (!later || dayBoard.members.length) {
      const table = element('table', 'standings');
      table.id = 'day-' + dayBoard.day;
      const rows = document.createElement('tbody');
      for (const entry of dayBoard.members) {
        const tr = document.createElement('tr');
        tr.dataset.key = entry.key;
        tr.append(cell(String(entry.position), 'num'), nameCell(entry),
          cell(elapsedText(entry.part1), 'num'), cell(elapsedText(entry.part2), 'num'),
          cell(entry.delta === null || entry.delta === undefined ? '' : clockDuration(entry.delta), 'num'),
          cell(String(entry.points), 'num'));
        rows.append(tr);
      }
      table.append(headRow(headerCell('Pos'), headerCell('Name', 'name'), headerCell('Part 1'),
        headerCell('Part 2'), headerCell('Delta'), headerCell('Points')), rows);
      parts.push(...fittedTable(table));
    }
    if (!later) {
      const absent = members - dayBoard.members.length;
      const note = element('p', 'note',
        absent + (absent === 1 ? ' member has' : ' members have') + ' no star this day.');
      note.id = 'day-absent';
      parts.push(note);
    }
    shown.replaceChildren(...parts);
  }

  async function refreshDay(members) {
    if (latestDay === null) return;
    const dayBoard = await fetchJson(base + '/day/' + latestDay + '.json');
    if (dayBoard) renderDay(dayBoard, members);
  }

  async function refresh() {
    const headers = etag && !rebuild ? { 'If-None-Match': etag } : {};
    let answer;
    try {
      answer = await fetch(base + '/board.json', { cache: 'no-store', headers });
    } catch (_) {
      return; // the server is away for a moment; the next round tries again
    }
    if (answer.status === 304 || !answer.ok) return;
    const board = await answer.json();
    const first = etag === null;
    etag = answer.headers.get('ETag');
    if (first) baseline = starsOf(board);
    // A page rendered beside this very board, with the days it shows, has nothing to change.
    if (first && !rebuild && renderedAt !== null && board.fetched_at === renderedAt) return;
    rebuild = false;
    document.querySelector('main p.empty')?.remove();
    showDays();
    if (view === 'board') {
      ensureBoardSections();
      const recent = await fetchJson(base + '/recent.json');
      if (recent) {
        renderRanked(board, recent);
        renderRecent(recent);
      }
      await drawChart();
    }
    if (view === 'member') {
      await refreshMember();
    } else {
      await refreshDay(board.members.length);
    }
    if (board.fetched_at) showFetched(board.fetched_at);
    watchSizes();
    fitAll();
    body.dataset.updated = board.fetched_at || '';
  }

  // One round asks for the status, whose day the board page follows, then for the board.
  async function round() {
    const day = await refreshStatus().catch(() => null);
    if (view === 'board' && day !== null && day !== undefined && day !== latestDay) {
      latestDay = day;
      rebuild = true; // the day shown moves on: build it again
    }
    if (haveBoard && toCome !== null) await refresh().catch(() => {});
  }

  // The list of several boards: made again by the server as any board changes, and taken whole
  // when it did, as markup the server escaped, which the parser here never runs.
  let listEtag = null;
  async function refreshList() {
    const headers = listEtag ? { 'If-None-Match': listEtag } : {};
    const answer = await fetch('/', { cache: 'no-store', headers });
    if (answer.status !== 200) return;
    listEtag = answer.headers.get('ETag');
    const fresh = new DOMParser().parseFromString(await answer.text(), 'text/html');
    const main = fresh.querySelector('main');
    if (main === null) return;
    document.querySelector('main').replaceWith(document.adoptNode(main));
    document.title = fresh.title;
    showLocalTimes(document);
    fitAll();
  }

  // The time left until the next day opens, each second. Once it has come, the status is asked
  // for a little after, so that the server's word on the new day shows; a page that opens
  // already past it (a clock ahead of the server's) says "now" and asks nothing more, so no
  // clock can make it ask over and over.
  function countdown() {
    const left = document.querySelector('#next-opening .countdown');
    const until = left ? new Date(left.dataset.until).getTime() : NaN;
    if (until === countingTo) return;
    clearInterval(countdownTimer);
    countdownTimer = null;
    countingTo = until;
    if (Number.isNaN(until)) return;
    // Whether there is time left, shown as h:mm:ss.
    const tick = () => {
      const seconds = Math.ceil((until - Date.now()) / 1000);
      left.textContent = seconds > 0 ? ', in ' + clockDuration(seconds) : ', now';
      return seconds > 0;
    };
    if (!tick()) return;
    countdownTimer = setInterval(() => {
      if (tick()) return;
      clearInterval(countdownTimer);
      countdownTimer = null;
      setTimeout(() => round().catch(() => {}), 5000);
    }, 1000);
  }

  // On a wall screen, each table shows the rows that fit its box, the rest counted below it:
  // the most that fit, found by halving.
  function fit(box) {
    const rows = box.querySelectorAll('tbody tr');
    const more = box.parentElement.querySelector(':scope > .more');
    const show = (count) => rows.forEach((row, index) => { row.hidden = index >= count; });
    show(rows.length);
    if (!more) return;
    more.hidden = !tv;
    more.textContent = '\u00a0';
    if (!tv || box.scrollHeight <= box.clientHeight) return;
    const fits = () => box.scrollHeight <= box.clientHeight;
    let low = 0;
    let high = rows.length - 1;
    while (low < high) {
      const middle = Math.ceil((low + high) / 2);
      show(middle);
      if (fits()) {
        low = middle;
      } else {
        high = middle - 1;
      }
    }
    show(low);
    more.textContent = 'and ' + (rows.length - low) + ' more';
  }

  function fitAll() {
    if (!tv) return;
    for (const box of document.querySelectorAll('.fit')) fit(box);
  }

  // What a box's size does to its rows: a screen of another size, a banner that comes or goes,
  // another view of the turn.
  const resized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver((entries) => {
    for (const entry of entries) {
      if (entry.target.isConnected) {
        fit(entry.target);
      } else {
        resized.unobserve(entry.target); // built again in its place
      }
    }
  });
  function watchSizes() {
    if (!tv || !resized) return;
    for (const box of document.querySelectorAll('.fit')) resized.observe(box);
  }

  // The overview, the latest day and the latest stars in turn, every `rotateSeconds`.
  function rotate() {
    if (!tv || rotateSeconds <= 0 || view !== 'board') return;
    const turns = ['overview', 'day', 'recent'];
    let at = 0;
    root.dataset.rotate = turns[at];
    setInterval(() => {
      at = (at + 1) % turns.length;
      root.dataset.rotate = turns[at];
    }, Math.max(rotateSeconds, 2) * 1000);
  }

  // Another scheme, another palette: the charts take the colours of the one in use.
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener?.('change', () => {
    if (view === 'board') drawChart().catch(() => {});
    if (view === 'member') refreshMember().catch(() => {});
  });

  showLocalTimes(document);
  showAgo();
  setInterval(showAgo, 30000);
  countdown();
  fitAll();
  watchSizes();
  rotate();
  if (view === 'board') {
    ensureChartSwitch(document.getElementById('charts'));
    drawChart().catch(() => {});
  }
  if (view === 'member') refreshMember().catch(() => {});
  if (view === 'list') {
    refreshList().catch(() => {}).finally(() => {
      body.dataset.live = 'on';
      setInterval(() => refreshList().catch(() => {}), refreshSeconds * 1000);
    });
  } else {
    round().finally(() => {
      body.dataset.live = 'on';
      setInterval(round, refreshSeconds * 1000);
    });
  }
})();
