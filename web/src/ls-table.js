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
