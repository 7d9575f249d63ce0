/*
 * Shared set-up of the data tables on the list pages. Load it after
 * bootstrap-table and its extensions, before the table is started with
 * $('#table').bootstrapTable().
 */
(function ($) {
  'use strict';

  // dragtable (under the reorder-columns extension) still calls .size(),
  // which jQuery 3 removed; .length is what it means.
  if (!$.fn.size) {
    $.fn.size = function () { return this.length; };
  }

  var defaults = $.fn.bootstrapTable.defaults;

  // Font Awesome 4.7 names for the icons whose default names are Font Awesome 5's.
  $.extend(defaults.icons, {
    paginationSwitchDown: 'fa-caret-square-o-down',
    paginationSwitchUp: 'fa-caret-square-o-up',
    refresh: 'fa-refresh',
    clearSearch: 'fa-trash'
  });

  // A list file name from the page: licenses.html exports licenses.csv.
  function exportFileName() {
    var name = window.location.pathname.replace(/^.*\//, '').replace(/\.[^.]*$/, '');
    return name || 'export';
  }

  // A list paged by the server (data-side-pagination="server") has its
  // export made by the server too: the whole filtered result streamed as
  // CSV (the browser's export would fetch every row first). The button
  // takes the table's search, column filters and sort along.
  function serverExportUrl(table) {
    var base = table.$el.attr('data-ls-export-url');
    var params = {};
    if (table.searchText) params.search = table.searchText;
    if (table.options.sortName) params.sort = table.options.sortName;
    if (table.options.sortOrder) params.order = table.options.sortOrder;
    if (table.filterColumnsPartial && !$.isEmptyObject(table.filterColumnsPartial)) {
      params.filter = JSON.stringify(table.filterColumnsPartial);
    }
    var query = $.param(params);
    return base + (query ? (base.indexOf('?') < 0 ? '?' : '&') + query : '');
  }

  defaults.buttons = function () {
    var table = this;
    if (!table || !table.$el || !table.$el.attr('data-ls-export-url')) return {};
    return {
      btnServerExport: {
        text: 'Export CSV',
        icon: 'fa-download',
        attributes: { title: 'Export all rows as CSV', 'aria-label': 'Export all rows as CSV' },
        event: function () {
          window.location.href = serverExportUrl(table);
        }
      }
    };
  };

  // Exports hold every row of the list (not only the page on screen), the
  // captions without the per-column filter inputs, and no row menu.
  defaults.exportDataType = 'all';
  defaults.exportOptions = $.extend({}, defaults.exportOptions, {
    fileName: exportFileName,
    ignoreColumn: ['toolbar'],
    onCellHtmlData: function (cell, rowIndex, colIndex, htmlData) {
      if (cell.is('th')) {
        return cell.find('.th-inner').text();
      }
      return htmlData;
    }
  });
})(jQuery);

/*
 * Accessible names, the phone layout and the licence status marks, applied
 * each time bootstrap-table draws the table (sorting, filtering and paging
 * draw it anew). The table markup itself stays as the server wrote it.
 */
(function ($) {
  'use strict';

  // The row menus open in a fixed layer, so the table's scrolling box does
  // not cut them off.
  if ($.fn.dropdown && $.fn.dropdown.Constructor) {
    $.fn.dropdown.Constructor.Default.popperConfig = { positionFixed: true };
  }

  var NOUN = { 'license_edit.html': 'license', 'computer_edit.html': 'computer', 'user_edit.html': 'user' };

  function caption(th) {
    var inner = th.querySelector('.th-inner');
    return $.trim((inner || th).textContent);
  }

  function label(el, text) {
    if (el && !el.getAttribute('aria-label')) el.setAttribute('aria-label', text);
  }

  function nameControls(table) {
    var root = table.closest('.bootstrap-table') || document;
    $(root).find('thead th[data-field]').each(function () {
      var field = this.getAttribute('data-field');
      var text = caption(this);
      $(this).find('select, input').each(function () { label(this, 'Filter by ' + text); });
      if (field === 'toolbar') {
        this.classList.add('ls-menu-cell');
        label(this, 'Actions');
      }
      if (field === 'USERS') {
        this.setAttribute('title', 'Number of hand-outs of the license to client installations');
      }
    });
    $(root).find('.fixed-table-toolbar .search input').each(function () { label(this, 'Search the list'); });
    $(root).find('.fixed-table-toolbar button, .fixed-table-pagination button, .fixed-table-pagination a')
      .each(function () {
        if (!$.trim(this.textContent) && this.getAttribute('title')) label(this, this.getAttribute('title'));
      });
    $(root).find('.fixed-table-pagination input').each(function () { label(this, 'Page to jump to'); });
    $(root).find('.fixed-table-toolbar .fa, .fixed-table-pagination .fa').attr('aria-hidden', 'true');
    $(table).find('tbody tr').each(function () {
      var toggle = this.querySelector('.dropdown-toggle');
      if (!toggle) return;
      toggle.parentNode.parentNode.classList.add('ls-menu-cell');
      var first = this.querySelector('a.dropdown-item');
      var href = first ? first.getAttribute('href') : '';
      var noun = NOUN[href.replace(/\?.*$/, '')] || 'row';
      var cell = this.querySelector('td');
      label(toggle, 'Actions for ' + noun + ' ' + (cell ? $.trim(cell.textContent) : ''));
      toggle.setAttribute('aria-haspopup', 'true');
      toggle.setAttribute('aria-expanded', 'false');
      $(toggle).find('.fa').attr('aria-hidden', 'true');
    });
  }

  // The licence list's island: { "<LICENSE_ID>": { state, days } } for every
  // licence that is not plainly current.
  function licenseStatus() {
    var el = document.getElementById('licenseStatus');
    if (!el) return null;
    try {
      return JSON.parse(el.textContent);
    } catch (e) {
      return null;
    }
  }

  function markText(s) {
    if (s.state === 'expired') return ['danger', 'Expired'];
    if (s.state === 'none') return ['danger', 'No Valid To'];
    if (s.days <= 0) return ['warning', 'Expires today'];
    if (s.days === 1) return ['warning', 'Expires tomorrow'];
    return ['warning', 'Expires in ' + s.days + ' days'];
  }

  function markLicenses(table, status) {
    var ths = $(table).find('thead th').toArray();
    var col = -1;
    for (var i = 0; i < ths.length; i++) if (ths[i].getAttribute('data-field') === 'VALID_TO') col = i;
    $(table).find('tbody tr').each(function () {
      var link = this.querySelector('a[href^="license_edit.html?id="]');
      var id = link ? link.getAttribute('href').replace(/^.*\?id=/, '') : '';
      var s = status[id];
      if (!s || this.querySelector('.ls-mark')) return;
      var mark = markText(s);
      this.classList.add('table-' + mark[0], 'ls-' + s.state);
      var cell = this.children[col >= 0 ? col : 0];
      if (!cell) return;
      var badge = document.createElement('span');
      badge.className = 'badge badge-' + mark[0] + ' ls-mark';
      badge.textContent = mark[1];
      cell.appendChild(badge);
    });
  }

  function dress(e) {
    var table = e.target;
    if (!table || table.id !== 'table') return;
    nameControls(table);
    var status = licenseStatus();
    if (status) markLicenses(table, status);
  }

  // A page of rows the server refused (a deep page of a sort without an
  // index, say) says why, in the page's message box and in the table's
  // empty row, instead of "No matching records found"; the next page that
  // loads takes the message away.
  function refusalText(status, xhr) {
    var json = xhr && xhr.responseJSON;
    if (json && typeof json.error === 'string' && json.error) return json.error;
    return status ? 'The rows could not be read (HTTP ' + status + ').'
      : 'The rows could not be read: the server did not answer.';
  }

  $(document).on('load-error.bs.table', '#table', function (e, status, xhr) {
    var text = refusalText(status, xhr);
    var box = document.getElementById('pageMessage');
    if (box) {
      box.className = 'alert alert-warning ls-load-error';
      box.setAttribute('role', 'alert');
      box.textContent = text;
    }
    $(e.target).find('tbody tr.no-records-found td').text(text);
  });
  $(document).on('load-success.bs.table', '#table', function () {
    var box = document.getElementById('pageMessage');
    if (box && box.classList.contains('ls-load-error')) {
      box.className = '';
      box.setAttribute('role', 'status');
      box.textContent = '';
    }
  });

  $(document).on('post-body.bs.table post-header.bs.table created-controls.bs.table load-success.bs.table', dress);
  $(document).on('shown.bs.dropdown hidden.bs.dropdown', '#table', function (e) {
    var toggle = e.relatedTarget;
    if (toggle) toggle.setAttribute('aria-expanded', e.type === 'shown' ? 'true' : 'false');
  });
})(jQuery);
