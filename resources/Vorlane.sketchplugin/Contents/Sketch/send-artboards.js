// Sends the selected artboards of the front Sketch document to Vorlane
// Kestrin: each one is exported as PNG, the pictures go into a property list
// {"artboards": [<data>, ...]} in the application's hand-over folder, and the
// vrln-d:// URL of that list is opened. The application uploads the pictures
// and deletes the list.
var sketch = require('sketch');

// The hand-over folder under the user's data folder, beside Sketch's.
var HAND_OVER_FOLDER = 'com.vorlane.kestrin/Hand-over';
var HAND_OVER_SCHEME = 'vrln-d://';

// This plug-in is installed as <data>/com.bohemiancoding.sketch3/Plugins/Vorlane.sketchplugin.
function dataFolder(context) {
  return String(context.plugin.url().path()).split('/').slice(0, -3).join('/');
}

function selectedArtboards() {
  var document = sketch.getSelectedDocument();
  if (!document)
    return [];
  return document.selectedLayers.layers.filter(function (layer) {
    return layer.type === 'Artboard';
  });
}

// The PNG bytes of each artboard, through a scratch folder that is removed again.
function exportedPictures(artboards) {
  var fileManager = NSFileManager.defaultManager();
  var scratch = String(NSTemporaryDirectory()) + 'vorlane-' + String(NSUUID.UUID().UUIDString());
  fileManager.createDirectoryAtPath_withIntermediateDirectories_attributes_error(scratch, true, nil, nil);
  sketch.export(artboards, { formats: 'png', output: scratch, overwriting: true });
  var pictures = NSMutableArray.array();
  var names = fileManager.contentsOfDirectoryAtPath_error(scratch, nil);
  for (var i = 0; names && i < names.count(); i++) {
    var name = String(names.objectAtIndex(i));
    if (name.toLowerCase().endsWith('.png')) {
      var data = NSData.dataWithContentsOfFile(scratch + '/' + name);
      if (data)
        pictures.addObject(data);
    }
  }
  fileManager.removeItemAtPath_error(scratch, nil);
  return pictures;
}

function onRun(context) {
  var artboards = selectedArtboards();
  if (artboards.length === 0) {
    sketch.UI.message('Select one or more artboards to send them to Vorlane');
    return;
  }
  var pictures = exportedPictures(artboards);
  if (pictures.count() === 0) {
    sketch.UI.message('The artboards could not be exported');
    return;
  }
  var folder = dataFolder(context) + '/' + HAND_OVER_FOLDER;
  var list = folder + '/' + String(NSUUID.UUID().UUIDString()) + '.plist';
  var handOver = NSDictionary.dictionaryWithObject_forKey(pictures, 'artboards');
  if (!handOver.writeToFile_atomically(list, true)) {
    sketch.UI.message('Vorlane Kestrin is not running or not installed');
    return;
  }
  // The application reads the path as it stands, without percent-decoding.
  NSWorkspace.sharedWorkspace().openURL(NSURL.URLWithString(HAND_OVER_SCHEME + list));
}
